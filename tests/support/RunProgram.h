#pragma once
// Runs an outside program that checks our formats (sox, tshark, ldapsearch),
// without a shell, and collects what it writes to standard output.

#include <string>
#include <vector>

struct ProgramResult {
    int status = -1;  // the exit status; -1 when the program could not run
    std::string out;  // standard output
};

ProgramResult RunProgram(const std::vector<std::string>& argv);
