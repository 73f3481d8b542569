"""Factor evaluation engine."""
