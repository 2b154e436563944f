/*
 * Checks that replacing a file either gives it the new contents and permissions or leaves it as it
 * was, with no temporary file behind in either case. The failures are real ones: a lowered size
 * limit, a folder in the way and a missing parent folder.
 */
#include "brio/brio_file.h"

#include <cerrno>
#include <csignal>
#include <iterator>

#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/environment.h"

namespace brio {
namespace {

namespace fs = std::filesystem;

constexpr fs::perms owner_only{0600};

/// Makes a write fail half way, as a full disk does.
class FileSizeLimit {
public:
    // A write beyond the limit raises SIGXFSZ, which by default ends the process; ignored, it lets
    // the write fail with EFBIG. The hard limit is kept, since without privileges a lowered one
    // could not be raised again.
    explicit FileSizeLimit(rlim_t bytes) : m_handler(std::signal(SIGXFSZ, SIG_IGN)) {
        getrlimit(RLIMIT_FSIZE, &m_limit);
        const rlimit lowered{bytes, m_limit.rlim_max};
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() {
        // The limit goes back up before the handler returns, so no write in between can meet the
        // default action.
        setrlimit(RLIMIT_FSIZE, &m_limit);
        std::signal(SIGXFSZ, m_handler);
    }

private:
    void (*m_handler)(int);
    rlimit m_limit{};
};

class ReplaceFile : public testing::Test {
protected:
    static auto entries() { return std::distance(fs::directory_iterator("."), {}); }

    support::WorkingFolder m_folder;
};

TEST_F(ReplaceFile, GivesTheNewContentsAndPermissions) {
    // A known mask makes the result certain: 0666 without 022 is 0644.
    const mode_t previous_umask = umask(022);
    ASSERT_EQ(replace_file("file", "a longer first text", fs::perms{0666}), 0);
    EXPECT_EQ(fs::status("file").permissions(), fs::perms{0644});
    umask(previous_umask);

    // The length is given because the text holds a zero byte, at which a plain C string would end.
    const std::string binary("a\0\r\n", 4);
    ASSERT_EQ(replace_file(m_folder.path() / "file", binary, owner_only), 0);
    EXPECT_EQ(support::read_file("file"), binary);
    EXPECT_EQ(fs::status("file").permissions(), owner_only);
    EXPECT_EQ(entries(), 1);
}

TEST_F(ReplaceFile, AFailureLeavesTheOldFileWholeAndNoLitter) {
    support::write_file("file", "old contents");
    fs::create_directory("folder");

    // The limit lasts only as long as the lambda, so the checks and the other cases run without
    // it. The text has 20 bytes, of which 4 fit.
    const int result_when_full = [] {
        const FileSizeLimit limit(4);
        return replace_file("file", "more than four bytes", owner_only);
    }();
    EXPECT_EQ(result_when_full, EFBIG);
    EXPECT_EQ(replace_file("folder", "text", owner_only), EISDIR);
    EXPECT_EQ(replace_file("missing/file", "text", owner_only), ENOENT);

    EXPECT_EQ(support::read_file("file"), "old contents");
    // Just the file and the folder.
    EXPECT_EQ(entries(), 2);
}

}  // namespace
}  // namespace brio
