// No code: a source for the test support libraries whose globs may find only headers.
