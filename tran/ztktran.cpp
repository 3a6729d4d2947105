// The transaction runtime library.  Its classes live in the files beside this one.
