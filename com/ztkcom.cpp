// The host client library.  Its classes live in client/ and protocol/ beside this file.
