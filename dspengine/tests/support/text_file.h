// Golden text files of the tests: read whole, split into lines.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace dsm_test {

inline std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

inline std::string read_file(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace dsm_test
