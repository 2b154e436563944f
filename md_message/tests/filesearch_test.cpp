/*
 * Checks the order in which a configuration file is looked for: the folders of an environment
 * variable if it is set, otherwise default folders below the working folder and then below the
 * running program's folder. An empty result means that nothing was found. Tests create files step
 * by step and compare the exact path returned, since the path shows which folder won. Files in the
 * working folder belong to the fixture, while those beside the program are removed by a guard
 * object.
 */
#include <filesystem>
#include <string>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "md/md_filesearch.h"
#include "support/environment.h"
#include "zra/private/convert/conversion.h"

namespace {

namespace fs = std::filesystem;
using MD::CONFIG_PATH;
using MD::file_search;
using MD::FileSearchParameter;

// The defaults leave out the product, which is enough for tests that end before the product's
// folders matter.
std::string search(const char* file, const char* product = nullptr, const char* maker = "Corvane") {
    return file_search(file, FileSearchParameter(CONFIG_PATH), product, maker);
}

std::string program_folder() {
    const std::wstring folder = MD::GetModuleFolder();
    // The string is built within this expression, while the temporary conversion result still
    // exists.
    return std::string(ZRA::ConvertDetail::WideToNarrow(folder.data(), folder.size()).text());
}

/// A file below the running program's folder, removed with this object.
class ProgramFile {
public:
    explicit ProgramFile(const std::string& relative)
        : m_path(fs::path(program_folder()) / relative) {
        support::write_file(m_path, "found");
    }
    // Uses the overloads that report through an error code, so that a failure to remove something
    // cannot throw out of a destructor. The parent goes only when it is empty; for a file directly
    // in the program's folder it stays, as the program is there.
    ~ProgramFile() {
        std::error_code ignored;
        fs::remove(m_path, ignored);
        if (fs::is_empty(m_path.parent_path(), ignored)) fs::remove(m_path.parent_path(), ignored);
    }
    // A copy would remove the same file a second time, and earlier than the other owner expects.
    ProgramFile(const ProgramFile&) = delete;
    ProgramFile& operator=(const ProgramFile&) = delete;

private:
    fs::path m_path;
};

/// A file name that no other test run uses.
std::string unique_name() {
    // Valid only while a test runs: GoogleTest returns a null pointer here at other times.
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string("search-") + test->name() + "-" + std::to_string(::getpid()) + ".conf";
}

class FileSearch : public ::testing::Test {
protected:
    support::WorkingFolder m_folder;
};

TEST_F(FileSearch, DefaultFoldersAreTriedInTheirOrder) {
    const support::ScopedVariable unset("CONFIG_PATH", std::nullopt);
    support::write_file("cfg/field_map.txt", "");
    // Files are added from the weakest folder to the strongest and none is removed, so each new
    // result must beat all earlier ones. The order tried is therefore etc, the working folder,
    // Config, cfg.
    EXPECT_EQ(search("field_map.txt"), "./cfg/field_map.txt");
    support::write_file("Config/field_map.txt", "");
    EXPECT_EQ(search("field_map.txt"), "./Config/field_map.txt");
    support::write_file("field_map.txt", "");
    EXPECT_EQ(search("field_map.txt"), "./field_map.txt");
    support::write_file("etc/field_map.txt", "");
    EXPECT_EQ(search("field_map.txt"), "./etc/field_map.txt");
    support::write_file("etc/message/preferred.conf", "");
    EXPECT_EQ(search("message/preferred.conf"), "./etc/message/preferred.conf");
    // Any kind of entry counts.
    fs::create_directories("./config_latest/folder");
    EXPECT_EQ(search("folder"), "./config_latest/folder");
}

TEST_F(FileSearch, ASetVariableIsTheWholeList) {
    const std::string a = (m_folder.path() / "a").string();
    const std::string b = (m_folder.path() / "b").string();
    const support::ScopedVariable list("CONFIG_PATH", a + ":" + b);
    support::write_file("etc/field_map.txt", "");
    // The file in etc exists but is not found, because a set variable replaces the default folders
    // instead of adding to them.
    EXPECT_EQ(search("field_map.txt"), "");
    // The second folder is filled first; once the first has the file too, it wins.
    support::write_file(b + "/field_map.txt", "");
    EXPECT_EQ(search("field_map.txt"), b + "/field_map.txt");
    support::write_file(a + "/field_map.txt", "");
    EXPECT_EQ(search("field_map.txt"), a + "/field_map.txt");
}

TEST_F(FileSearch, EmptyPiecesOfTheListStandForTheRoot) {
    // The working folder's top folder lies in the root.
    const std::string top = std::next(m_folder.path().begin())->string();
    // An empty value is one empty piece, which is not the same as an unset variable. The other two
    // have the empty piece in the middle and at the end.
    for (const char* list : {"", "missing::missing", "missing:"}) {
        const support::ScopedVariable set("CONFIG_PATH", std::string(list));
        EXPECT_EQ(search(top.c_str()), "/" + top) << list;
    }
}

TEST_F(FileSearch, AParameterCarriesItsOwnDefaultList) {
    const support::ScopedVariable unset("QV_TEST_SEARCH", std::nullopt);
    support::write_file("b/x.conf", "");
    // Folder a holds no such file, so the result also shows that the search goes on to b. The
    // relative piece comes back unchanged at the front of the path.
    const FileSearchParameter parameter = FileSearchParameter("QV_TEST_SEARCH").default_path("a:b");
    EXPECT_EQ(file_search("x.conf", parameter, nullptr, nullptr), "b/x.conf");
    EXPECT_EQ(file_search("x.conf", FileSearchParameter("QV_TEST_SEARCH"), nullptr, nullptr), "");
    EXPECT_EQ(file_search(nullptr, parameter, nullptr, nullptr), "");
}

TEST_F(FileSearch, UnsetVariableFallsBackToTheProgramsFolders) {
    const support::ScopedVariable unset("CONFIG_PATH", std::nullopt);
    const std::string name = unique_name();
    {
        const ProgramFile file("cfg/" + name);
        EXPECT_EQ(search(name.c_str()), program_folder() + "/cfg/" + name);
        EXPECT_EQ(support::read_file(search(name.c_str())), "found");
        // Both files exist at this point, so etc precedes cfg here as it does below the working
        // folder. The block's end removes them before the next case.
        const ProgramFile earlier("etc/" + name);
        EXPECT_EQ(search(name.c_str()), program_folder() + "/etc/" + name);
    }
    {
        const ProgramFile file(name);
        EXPECT_EQ(search(name.c_str()), program_folder() + "/" + name);
    }

    // Setting the variable shuts out the program's folders as well: the file below exists in cfg
    // but is not found.
    const support::ScopedVariable set("CONFIG_PATH", std::string("."));
    const ProgramFile file("cfg/" + name);
    EXPECT_EQ(search(name.c_str()), "");
}

TEST_F(FileSearch, AProductWithoutAMakerIsRefusedWhenTheSearchComesToIt) {
    const support::ScopedVariable unset("CONFIG_PATH", std::nullopt);
    // The exception comes only after the earlier folders have failed. A file in etc is returned
    // before the product is looked at, and an empty product counts as none.
    EXPECT_THROW(search("missing.conf", "Product", nullptr), std::runtime_error);
    support::write_file("etc/present.conf", "");
    EXPECT_EQ(search("present.conf", "Product", nullptr), "./etc/present.conf");
    EXPECT_EQ(search("missing.conf", "", nullptr), "");
    EXPECT_EQ(search("missing.conf", "Product", "Maker"), "");
}

TEST_F(FileSearch, ANameThatIsNotUtf8NeverFindsAFolder) {
    const support::ScopedVariable unset("CONFIG_PATH", std::nullopt);
    // The byte 0xFF never occurs in UTF-8. The search answers with an empty string and does not
    // throw.
    EXPECT_EQ(search("\xFF"), "");
}

}  // namespace
