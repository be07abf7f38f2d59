#pragma once

// Symbols of libkova.so are hidden unless marked: everything an application
// may name (classes, free functions, exception types caught across the
// library boundary) carries KOVA_EXPORT.
#define KOVA_EXPORT __attribute__((visibility("default")))
