# The package's version: the version of the libkova it is made for (the
# tests check that it matches the library's kova_version()).
__version__ = "0.1.0"
