/*
 * Checks how one password line is read from a descriptor: where it ends, how long it may be, and
 * what stays unread. FilledPipe plays the part of standard input, and after the read the test
 * drains the same pipe to see what the reader left there.
 */
#include "platform/password_input.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace ostmere {
namespace {

// A pipe holding `bytes`, its writing end closed.
struct FilledPipe {
    int read_end = -1;
    explicit FilledPipe(const std::string& bytes) {
        int ends[2];
        EXPECT_EQ(::pipe(ends), 0);
        // The whole text is written before anything reads it, so it must fit in the pipe's buffer,
        // or the write would block for good.
        EXPECT_EQ(::write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(ends[1]);
        read_end = ends[0];
    }
    ~FilledPipe() { ::close(read_end); }
    // Consumes what is left up to the end of input, so it has to be called after the password was
    // read.
    std::string rest() const {
        std::string text;
        char buffer[256];
        for (ssize_t count; (count = ::read(read_end, buffer, sizeof buffer)) > 0;) text.append(buffer, count);
        return text;
    }
};

TEST(PasswordInput, ReadsTheFirstLineWithoutItsLineEndAndNothingAfterIt) {
    struct Case {
        std::string given;
        std::string password;
        std::string left;
    };
    // The row with two lines requires that nothing is read past the first line end, since bytes
    // taken from a pipe cannot be put back. The last row is the longest password accepted, 1024
    // bytes without its line end.
    const std::vector<Case> cases = {
        {"correct horse\n", "correct horse", ""},
        {"windows line\r\n", "windows line", ""},
        {"no line end", "no line end", ""},
        {"", "", ""},
        {"\n", "", ""},
        {"first\nsecond\n", "first", "second\n"},
        {" spaces kept \n", " spaces kept ", ""},
        {std::string(1024, 'p') + "\n", std::string(1024, 'p'), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        const FilledPipe pipe(c.given);
        auto line = read_password_line(pipe.read_end);
        ASSERT_TRUE(line.has_value()) << line.error().message;
        EXPECT_EQ(*line, c.password);
        EXPECT_EQ(pipe.rest(), c.left);
    }
}

TEST(PasswordInput, RefusesALongerPasswordAndADescriptorThatIsNotOpen) {
    // One byte over the limit.
    const FilledPipe pipe(std::string(1025, 'p') + "\n");
    auto line = read_password_line(pipe.read_end);
    ASSERT_FALSE(line.has_value());
    EXPECT_EQ(line.error().message, "the password is longer than 1024 bytes");

    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    ::close(ends[1]);
    // Both ends are closed and nothing was opened since, so the number refers to no open
    // descriptor.
    auto closed = read_password_line(ends[0]);
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().message, "Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace ostmere
