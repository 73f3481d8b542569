// Docstrings that carry a signature.
//
// KX_MODULE_OPTIONS turns pybind11's generated signature line off so docstrings read exactly as written.  A
// docstring that starts with "NAME(a, b=1)\n--\n\n" still gives the function a signature for inspect.signature,
// help() and IDEs: CPython reads that first line as __text_signature__ and strips it from __doc__.  NAME must be
// the function's own __name__ (an alias bound to another function shows that function's name).
#pragma once

#include <forward_list>
#include <string>

namespace kx {

// The docstring for a function with `signature` ("NAME(a, b=1)") and `text`; an empty text leaves __doc__ None.
// The joined strings are kept for the life of the module, so the pointer can go wherever pybind11 takes a doc.
inline const char* doc(const std::string& signature, const char* text = "") {
    static std::forward_list<std::string> kept;  // filled while the module initialises, under the GIL
    kept.push_front(signature + "\n--\n\n" + text);
    return kept.front().c_str();
}

}  // namespace kx
