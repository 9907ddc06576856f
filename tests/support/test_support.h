#pragma once
// Shared test fixtures: a fake clock, a temporary directory, helpers to read
// files, the reset of every subsystem to its start-up state, and (through
// text_printer.h) the printer that shows a Text in a failing comparison.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "tests/support/text_printer.h"

// Puts every subsystem back to the program's start-up state.
void Reset_All();

// A fake clock installed into Plat_Clock while it lives. Sleeping advances it.
class Fake_Clock {
public:
    Fake_Clock();
    ~Fake_Clock();
    Fake_Clock(const Fake_Clock&) = delete;
    Fake_Clock& operator=(const Fake_Clock&) = delete;

    void Set_Local(int year, int month, int day, int hour, int minute, int second, int millis = 0);
    void Advance_Ms(int64_t ms);
    int64_t Slept_Ms() const { return slept_ms; }
    int64_t Now_Ms() const { return mono_ms; }

    static Fake_Clock* Current;
    int64_t mono_ms = 1000000;
    int64_t epoch = 1760000000;
    Local_Time local{2026, 12, 16, 9, 38, 23, 120};
    int64_t slept_ms = 0;
};

// A fresh temporary directory, removed with its contents on destruction.
class Temp_Dir {
public:
    Temp_Dir();
    ~Temp_Dir();
    Temp_Dir(const Temp_Dir&) = delete;
    Temp_Dir& operator=(const Temp_Dir&) = delete;
    const std::string& Path() const { return path; }  // ends in '/'
    std::string File(const std::string& name) const { return path + name; }

private:
    std::string path;
};

std::string Read_File(const std::string& path);
void Write_File(const std::string& path, const std::string& content);
bool File_Exists(const std::string& path);

// How many times part stands in text (a log, a wire), overlapping places counted.
size_t Count_In(const std::string& text, const std::string& part);

// Captures what is written to Log_Stream while it lives.
class Log_Capture {
public:
    Log_Capture();
    ~Log_Capture();
    Log_Capture(const Log_Capture&) = delete;
    Log_Capture& operator=(const Log_Capture&) = delete;
    std::string Text();

private:
    char* buf = nullptr;
    size_t size = 0;
    void* stream = nullptr;
    void* saved = nullptr;
};
