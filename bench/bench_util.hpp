#pragma once
// Small helpers shared by the benchmark programs.
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "db/sqlite.hpp"

namespace bench {

// Runs a program to completion with `input` on its standard input and its
// output discarded; returns the exit code. `env` entries are added or replaced.
int run(const std::vector<std::string>& argv, const std::string& input = "",
        const std::map<std::string, std::string>& env = {});

// Runs a program to completion and returns its standard output (empty when
// it cannot start). `env` entries are added or replaced.
std::string capture(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});

// Median wall time of `runs` calls of fn, in milliseconds.
double median_ms(int runs, const std::function<void()>& fn);

// A plain PDF: `pages` US Letter pages of Helvetica text (55 lines of legal
// words each), one uncompressed content stream per page.
std::string make_pdf(int pages);

// Adds one document to the matter holding `passages` passages of about 900
// characters, each with a random vector of `dims` floats, in one transaction.
bool fill_passages(const db::Connection& conn, const std::string& matter_id, int passages, std::size_t dims);

// Peak resident set size of this process so far, in bytes.
std::size_t peak_rss_bytes();

}  // namespace bench
