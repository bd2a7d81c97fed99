// Test helper: the calling thread's membership of the COM apartment for the
// helper's lifetime. Tests share one process when the binary is run by hand,
// so every join is balanced.
#pragma once

#include <objbase.h>

#include <gtest/gtest.h>

class Apartment {
public:
    Apartment() { EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
    ~Apartment() { CoUninitialize(); }
    Apartment(const Apartment&) = delete;
    Apartment& operator=(const Apartment&) = delete;
};
