// SPDX-License-Identifier: MIT
// The command on inputs it cannot read, or that a linker would refuse to
// read, each a file of bad_inputs/ with its expected verdict beside it:
// refused with exit 2 and a message naming the file and what of it could
// not be read, never read as something else, waited on or read out of
// bounds; or, where it reads, the verdict it should have. A hang fails by
// the test's timeout.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/command.h"
#include "tests/support/scratch_dir.h"

namespace {

// A bad input, as the build lists them, and what its expectation beside it
// (`name.expect`) gives: "# exit: N", then each line the command prints, in
// order, as a "# CHECK: " line, %S standing for the inputs' directory.
// Other lines of "#" are comments.
struct Case {
    std::string file;
    int status = -1;
    std::vector<std::string> lines;
    std::string error;  // what of the expectation could not be read
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.file; }

std::string substituted(std::string line) {
    for (std::size_t at = line.find("%S"); at != std::string::npos; at = line.find("%S", at)) {
        line.replace(at, 2, BAD_INPUTS);
        at += std::string_view(BAD_INPUTS).size();
    }
    return line;
}

Case read_case(const std::string& file) {
    Case c;
    c.file = file;
    const std::string expect = std::string(BAD_INPUTS) + "/" + file + ".expect";
    std::ifstream in(expect);
    if (!in) {
        c.error = "no " + file + ".expect beside it";
        return c;
    }
    const std::string exit = "# exit: ", check = "# CHECK: ";
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(exit, 0) == 0) {
            const std::string status = line.substr(exit.size());
            if (status.size() == 1 && status[0] >= '0' && status[0] <= '2') {
                c.status = status[0] - '0';
            } else {
                c.error += "no exit status 0, 1 or 2 in " + line + "\n";
            }
        } else if (line.rfind(check, 0) == 0) {
            c.lines.push_back(substituted(line.substr(check.size())));
        } else if (line.rfind("#", 0) != 0 || line.rfind("# CHECK", 0) == 0) {
            c.error +=
                "a line of " + file + ".expect is neither \"# exit: \", \"# CHECK: \" nor a comment: " + line + "\n";
        }
    }
    if (c.status < 0) c.error += "no \"# exit: \" line in " + file + ".expect\n";
    if (c.lines.empty()) c.error += "no \"# CHECK: \" line in " + file + ".expect\n";
    return c;
}

// Every bad input the build found (a file of bad_inputs/ but the
// expectations and the generator), with its expectation.
const std::vector<Case>& cases() {
    static const std::vector<Case> all = [] {
        std::vector<Case> out;
        std::ifstream list(BAD_INPUT_LIST);
        for (std::string file; std::getline(list, file);) {
            if (!file.empty()) out.push_back(read_case(file));
        }
        return out;
    }();
    return all;
}

struct Outcome {
    int status;
    std::string output;
};

Outcome verify(const std::string& path) {
    const CommandResult r = run_command(shell_quote(VERIFY_COMMAND) + " --no-ceilings " + shell_quote(path) + " 2>&1");
    return {r.status, r.output};
}

std::vector<std::string> lines_of(const std::string& output) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class BadInput : public testing::TestWithParam<Case> {};

// Exactly what the expectation's lines say, every line, and its status.
TEST_P(BadInput, PrintsItsExpectedVerdict) {
    const Case& c = GetParam();
    ASSERT_EQ(c.error, "");
    const Outcome r = verify(std::string(BAD_INPUTS) + "/" + c.file);
    EXPECT_EQ(r.status, c.status) << r.output;
    EXPECT_EQ(lines_of(r.output), c.lines) << "printed:\n" << r.output;
    // However many findings: a page or two.
    EXPECT_LT(r.output.size(), 8192U) << r.output.substr(0, 8192);
}

INSTANTIATE_TEST_SUITE_P(Files, BadInput, testing::ValuesIn(cases()), [](const testing::TestParamInfo<Case>& param) {
    std::string name = param.param.file;
    std::replace(name.begin(), name.end(), '.', '_');
    return name;
});

// Every expectation is of an input the build found, and they are not few.
TEST(BadInputs, EachExpectationHasItsInput) {
    std::size_t expectations = 0;
    for (const auto& entry : std::filesystem::directory_iterator(BAD_INPUTS)) {
        const std::string name = entry.path().filename().string();
        if (!name.ends_with(".expect")) continue;
        ++expectations;
        const std::string input = name.substr(0, name.size() - std::string_view(".expect").size());
        EXPECT_TRUE(std::any_of(cases().begin(), cases().end(), [&](const Case& c) { return c.file == input; }))
            << name << " expects of " << input << ", which the build does not list";
    }
    EXPECT_EQ(expectations, cases().size());
    EXPECT_GT(cases().size(), 50U);
}

// What cannot be kept as a file of the corpus: a FIFO, given or named by a
// thin archive, which opening for reading would wait on for a writer; a
// directory; a file that is not there.
class SpecialFile : public testing::Test {
protected:
    const ScratchDir scratch_;
    const std::string& dir_ = scratch_.path();
};

TEST_F(SpecialFile, AFifoIsRefusedWithoutWaiting) {
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const Outcome r = verify(fifo);
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find(fifo + " is a FIFO, not a regular file"), std::string::npos) << r.output;
}

TEST_F(SpecialFile, AFifoAThinArchiveNamesIsRefusedWithoutWaiting) {
    ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    const std::string archive = dir_ + "/thin.a";
    std::ofstream(archive, std::ios::binary) << "!<thin>\n"
                                             << "fifo/           0           0     0     644     0         `\n";
    const Outcome r = verify(archive);
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find(archive + ": its member fifo: " + dir_ + "/fifo is a FIFO, not a regular file"),
              std::string::npos)
        << r.output;
}

TEST_F(SpecialFile, ADirectoryIsRefusedAsOne) {
    const Outcome r = verify(dir_);
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find(dir_ + " is a directory, not a regular file"), std::string::npos) << r.output;
}

TEST_F(SpecialFile, AMissingFileNamesTheReason) {
    const Outcome r = verify(dir_ + "/missing.o");
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find("cannot open " + dir_ + "/missing.o: No such file or directory"), std::string::npos)
        << r.output;
}

}  // namespace
