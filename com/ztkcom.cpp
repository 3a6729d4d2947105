// The host client library.  Its classes live in the files beside this one.
