// Keeps a package library buildable while it has no sources of its own.
