// Keeps the core library non-empty while every kernel family is header-only.
namespace kestrium::core { int core_library_anchor = 0; }
