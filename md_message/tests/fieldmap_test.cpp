/*
 * Exercises the process-wide field dictionary: reading it from text and XML, looking fields up by
 * id, compact id and name, and finding a default file when none was named. The dictionary is
 * shared by the whole process, so the fixture destroys it around every test and no result depends
 * on the order of the tests. A test writes its input into its own working folder, loads it through
 * a static call and reads it through the reference from instance(). Comparisons go mostly through
 * pairs of id and compact id, which check the accepted records and their numbering at once.
 */
#include <atomic>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "md/md_fieldmap.h"
#include "support/environment.h"

namespace {

using MD::MD_FieldMap;
using ::testing::ThrowsMessage;

/// A working folder of its own, with nothing for the dictionary's own search to find unless a
/// test puts it there, and no dictionary before or after.
class Dictionary : public ::testing::Test {
protected:
    // This body runs after the members are set up, and the destructor's body before they are torn
    // down, so the folder and the variable are in place at both calls.
    Dictionary() { MD_FieldMap::destroy(); }
    ~Dictionary() override { MD_FieldMap::destroy(); }

    // The relative path resolves in the test's working folder. Tests take the returned reference
    // anew after each load instead of keeping one across loads.
    static const MD_FieldMap& load_text(std::string_view contents) {
        support::write_file("fields.txt", contents);
        MD_FieldMap::reload_text("fields.txt");
        return MD_FieldMap::instance();
    }

    static const MD_FieldMap& load_xml(std::string_view contents) {
        support::write_file("fields.xml", contents);
        MD_FieldMap::reload_xml("fields.xml");
        return MD_FieldMap::instance();
    }

    /// The id and compact id of each record, in the order of their ids.
    static std::vector<std::pair<int, int>> records(const MD_FieldMap& dictionary) {
        // Nothing is sorted here: the order is that of the dictionary's own iteration, which the
        // tests check along with the numbers.
        std::vector<std::pair<int, int>> result;
        for (const auto& record : dictionary) result.emplace_back(record.id, record.compact);
        return result;
    }

    // Must stay declared before the variable below, whose initializer reads this folder's path;
    // members are built in the order of their declaration.
    support::WorkingFolder m_folder;
    // Names a folder that does not exist until a test writes something such as
    // search/field_map.txt, so a search finds nothing by default.
    support::ScopedVariable m_search_path{"CONFIG_PATH", (m_folder.path() / "search").string()};
};

using Pairs = std::vector<std::pair<int, int>>;

TEST_F(Dictionary, TextFileGivesCompactIdsInFileOrder) {
    // A record is a name, an id and a type parted by any white space. The tab and the line break
    // inside the NAME record show that line ends do not delimit records.
    const MD_FieldMap& dictionary = load_text("PRICE 22 DOUBLE\nSIZE 25\tINT   NAME\n55 STRING\n");
    EXPECT_EQ(records(dictionary), (Pairs{{22, 0}, {25, 1}, {55, 2}}));
    EXPECT_EQ(dictionary.idToType(22), MD::DOUBLE);
    EXPECT_EQ(dictionary.idToName(55), "NAME");
    EXPECT_EQ(dictionary.nameToId("SIZE"), 25);
    EXPECT_EQ(dictionary.nameToType("NAME"), MD::STRING);
    EXPECT_EQ(dictionary.findByCompact(1)->name, "SIZE");
    // Compares iterators, so both lookups have to arrive at the same record and not merely at
    // equal contents.
    EXPECT_EQ(dictionary.findById(25), dictionary.findByName("SIZE"));

    // The lowest id, one between two records, one just above the last record and the highest
    // 16-bit value. findById answers these with end(), while slot() answers with an entry whose
    // known flag is false.
    for (const std::uint16_t id : {0, 23, 56, 65535}) {
        EXPECT_EQ(dictionary.findById(id), dictionary.end()) << id;
        EXPECT_FALSE(dictionary.slot(id).known) << id;
    }
    // Three records hold compact ids 0 to 2, so 3 is the first one not given out. The name lookup
    // below fails because names are compared with regard to case.
    EXPECT_EQ(dictionary.findByCompact(3), dictionary.end());
    EXPECT_EQ(dictionary.findByName("price"), dictionary.end());

    const MD_FieldMap::Slot slot = dictionary.slot(55);
    EXPECT_TRUE(slot.known);
    EXPECT_EQ(slot.compact, 2);
    EXPECT_EQ(slot.type, MD::STRING);
}

TEST_F(Dictionary, UnknownTypesAndRepeatedIdsTakeNoCompactId) {
    const MD_FieldMap& dictionary =
        load_text("A 1 INT  B 2 int  C 3 OPTI_PRICE  D 1 DOUBLE  E 4 EPOCH_NSEC");
    // A takes compact id 0. B is dropped because type names are case-sensitive, C takes 1 with its
    // type read as INT, D is dropped because id 1 is taken, and E takes 2. Dropped records leave
    // no gap in the compact ids.
    EXPECT_EQ(records(dictionary), (Pairs{{1, 0}, {3, 1}, {4, 2}}));
    EXPECT_EQ(dictionary.idToName(1), "A");
    EXPECT_EQ(dictionary.idToType(3), MD::INT);
    EXPECT_EQ(dictionary.findByName("D"), dictionary.end());
}

TEST_F(Dictionary, TextReadingEndsAtAnIdThatIsNoSixteenBitNumber) {
    // A bad id ends the reading instead of costing one record: the well-formed C 3 INT behind it
    // is missing from the result too. 65536 is the first number that no longer fits 16 bits.
    for (const char* bad_id : {"abc", "70000", "-1", "12x", "65536"}) {
        const MD_FieldMap& dictionary =
            load_text(std::string("A 1 INT B ") + bad_id + " INT C 3 INT");
        EXPECT_EQ(records(dictionary), (Pairs{{1, 0}})) << bad_id;
    }
    // 65535 is still accepted. The record B 7 has no type before the file ends, so it is not
    // added.
    EXPECT_EQ(records(load_text("A 65535 INT B 7")), (Pairs{{65535, 0}}));
}

TEST_F(Dictionary, TextIdsMayHaveLeadingZerosAndAPlusSign) {
    const MD_FieldMap& dictionary =
        load_text("A 000041 INT B +42 INT C 0000000000065535 INT D +0 INT E 3 INT");
    // Compact ids follow the file (41, 42, 65535, 0, 3 take 0 to 4), but the listing goes by id,
    // so they appear here as 3, 4, 0, 1, 2.
    EXPECT_EQ(records(dictionary), (Pairs{{0, 3}, {3, 4}, {41, 0}, {42, 1}, {65535, 2}}));
}

TEST_F(Dictionary, ANameSharedByTwoIdsFindsTheHigher) {
    // The higher id comes first in the file, so a rule by which the last record wins would give 30
    // and fail. Both ids keep their record and can still be turned into the name.
    const MD_FieldMap& dictionary = load_text("X 40 DOUBLE X 30 INT");
    EXPECT_EQ(dictionary.nameToId("X"), 40);
    EXPECT_EQ(dictionary.nameToType("X"), MD::DOUBLE);
    EXPECT_EQ(dictionary.idToName(30), "X");
}

TEST_F(Dictionary, ThrowingLookupsNameTheirOperation) {
    const MD_FieldMap& dictionary = load_text("A 1 INT");
    // Given a plain string, ThrowsMessage compares the whole message. The wording speaks of an id
    // even for lookups by name; only the operation at its end differs.
    EXPECT_THAT([&] { dictionary.idToType(2); },
                ThrowsMessage<std::domain_error>("Invalid id passed to MD_FieldMap::idToType()"));
    EXPECT_THAT([&] { dictionary.idToName(2); },
                ThrowsMessage<std::domain_error>("Invalid id passed to MD_FieldMap::idToName()"));
    EXPECT_THAT([&] { dictionary.nameToId("B"); },
                ThrowsMessage<std::domain_error>("Invalid id passed to MD_FieldMap::nameToId()"));
    EXPECT_THAT([&] { dictionary.nameToType("B"); },
                ThrowsMessage<std::domain_error>("Invalid id passed to MD_FieldMap::nameToType()"));
}

TEST_F(Dictionary, XmlFileSkipsEntriesThatLackAPart) {
    const MD_FieldMap& dictionary = load_xml(R"(<?xml version="1.0"?>
<Fields>
  <Other><Entry><Name>NOT_HERE</Name><Code>1</Code><Type>INT</Type></Entry></Other>
  <FieldDefinition version="2">
    <Entry><Name>PRICE</Name><Code>22</Code><Type>DOUBLE</Type></Entry>
    <Entry><Name>ODD</Name><Code>23</Code><Type>int</Type></Entry>
    <Entry><Code>24</Code><Type>INT</Type></Entry>
    <Entry><Name>NO_CODE</Name><Type>INT</Type></Entry>
    <Entry><Name>NO_TYPE</Name><Code>26</Code></Entry>
    <Entry><Name>EMPTY_CODE</Name><Code></Code><Type>INT</Type></Entry>
    <Entry><Name>WORD_CODE</Name><Code>abc</Code><Type>INT</Type></Entry>
    <Entry><Name></Name><Code>29</Code><Type>INT</Type></Entry>
    <Entry>
      <Name>
        SIZE
      </Name>
      <Code> 25 </Code>
      <Type>INT</Type>
    </Entry>
    <Entry><Name>AGAIN</Name><Code>22</Code><Type>STRING</Type></Entry>
    <Entry><Name>WRAPPED</Name><Code>65566</Code><Type>STRING</Type></Entry>
  </FieldDefinition>
  <FieldDefinition><Entry><Name>LATE</Name><Code>2</Code><Type>INT</Type></Entry></FieldDefinition>
</Fields>)");
    // PRICE, SIZE and WRAPPED remain. SIZE shows that white space around a name or code is
    // trimmed, and code 65566 is kept modulo 65536, as 30. AGAIN repeats id 22 and loses to PRICE.
    // NOT_HERE lies outside a FieldDefinition and LATE in a second one; neither is read.
    EXPECT_EQ(records(dictionary), (Pairs{{22, 0}, {25, 1}, {30, 2}}));
    EXPECT_EQ(dictionary.idToName(22), "PRICE");
    EXPECT_EQ(dictionary.idToName(25), "SIZE");
    EXPECT_EQ(dictionary.idToType(30), MD::STRING);
}

TEST_F(Dictionary, LoadFileChoosesTheDictionaryOnce) {
    support::write_file("fields.xml",
                        "<F><FieldDefinition><Entry><Name>PRICE</Name><Code>22</Code>"
                        "<Type>DOUBLE</Type></Entry></FieldDefinition></F>");
    EXPECT_EQ(MD_FieldMap::load_file("fields.xml"), 0);
    // The first load settles the dictionary; a further load_file answers -1 even for the same
    // file. The reload functions and destroy() are the ways to change it.
    EXPECT_EQ(MD_FieldMap::load_file("fields.xml"), -1);
    EXPECT_EQ(MD_FieldMap::instance().nameToId("PRICE"), 22);
}

TEST_F(Dictionary, LoadFileOfWhatIsNoFieldDefinitionLeavesAnEmptyOne) {
    support::write_file("empty.xml", "");
    support::write_file("broken.xml", "<F><FieldDefinition>");
    support::write_file("other.xml", "<F><Definitions/></F>");
    support::write_file("comment.xml", "<?xml version=\"1.0\"?><!-- <F/> -->");
    // In turn: no file, no content, elements left open, a root without a FieldDefinition, and a
    // document without a root element.
    for (const char* path :
         {"missing.xml", "empty.xml", "broken.xml", "other.xml", "comment.xml"}) {
        // Needed on each pass, because a failed load also counts as the choice of a dictionary:
        // without it the next path would give -1 instead of -2.
        MD_FieldMap::destroy();
        EXPECT_EQ(MD_FieldMap::load_file(path), -2) << path;
        EXPECT_EQ(MD_FieldMap::load_file(path), -1) << path;
        EXPECT_EQ(MD_FieldMap::instance().size(), 0u) << path;
        EXPECT_EQ(MD_FieldMap::instance().findById(0), MD_FieldMap::instance().end()) << path;
    }
}

TEST_F(Dictionary, ReloadsReportFilesTheyCannotRead) {
    // Starting from a filled dictionary shows that a failed reload does not keep the former
    // contents: the size is 0 after the exception.
    load_text("A 1 INT");
    EXPECT_THAT([] { MD_FieldMap::reload_text("missing.txt"); },
                ThrowsMessage<std::runtime_error>("Unable to open file: missing.txt"));
    EXPECT_EQ(MD_FieldMap::instance().size(), 0u);

    load_text("A 1 INT");
    EXPECT_THAT([] { MD_FieldMap::reload("missing.xml"); },
                ThrowsMessage<std::runtime_error>("Failed to load field def file: missing.xml"));
    EXPECT_EQ(MD_FieldMap::instance().findById(1), MD_FieldMap::instance().end());

    load_text("A 1 INT");
    // An empty path is no error: it just leaves the dictionary empty.
    MD_FieldMap::reload_xml("");
    EXPECT_EQ(MD_FieldMap::instance().size(), 0u);
}

TEST_F(Dictionary, ClearedDictionaryFindsNothing) {
    load_text("A 1 INT");
    // The cast is needed because instance() hands out a const reference while this function
    // changes its argument. Afterwards the lookups by id, by compact id and by name must all miss.
    MD_FieldMap::clear_data_structures(const_cast<MD_FieldMap&>(MD_FieldMap::instance()));
    const MD_FieldMap& dictionary = MD_FieldMap::instance();
    EXPECT_EQ(dictionary.findById(1), dictionary.end());
    EXPECT_EQ(dictionary.findByCompact(0), dictionary.end());
    EXPECT_EQ(dictionary.findByName("A"), dictionary.end());
    EXPECT_THROW(dictionary.idToType(1), std::domain_error);
}

struct DefaultFiles {
    // Files to create before the dictionary is first asked for. Their order in this list has no
    // effect, since they all exist by the time the search starts.
    std::vector<const char*> present;
    const char* loaded;  ///< The name of the field the loaded file defines.
};

// Uses WithParamInterface and not TestWithParam, which would bring in a second ::testing::Test
// base beside the one from Dictionary.
class DefaultSearch : public Dictionary, public ::testing::WithParamInterface<DefaultFiles> {};

TEST_P(DefaultSearch, LoadsTheFirstFileFound) {
    // Hides the fixture's value, because a set variable would replace the default folders that
    // this test is about.
    const support::ScopedVariable unset("CONFIG_PATH", std::nullopt);
    for (const char* file : GetParam().present) {
        // The path doubles as the name of field 1, so the name found under id 1 tells which file
        // was loaded.
        const std::string name = file;
        if (name.ends_with(".xml")) {
            support::write_file(name, "<F><FieldDefinition><Entry><Name>" + name +
                                          "</Name><Code>1</Code><Type>INT</Type></Entry>"
                                          "</FieldDefinition></F>");
        } else {
            support::write_file(name, name + " 1 INT");
        }
    }
    // The first instance() after the fixture's destroy() starts the search, so the files have to
    // be written before this line.
    EXPECT_EQ(MD_FieldMap::instance().idToName(1), GetParam().loaded);
}

// The first two cases rank the folders for one file name: etc, then the working folder, then cfg.
// The third shows that the file name outranks the folder: a text file in Config is preferred to
// FieldDefinition.xml in etc. The last falls back to the XML file when no text file exists.
INSTANTIATE_TEST_SUITE_P(
    Files, DefaultSearch,
    ::testing::Values(DefaultFiles{{"etc/field_map.txt", "field_map.txt",
                                    "etc/message/field_map.txt"},
                                   "etc/field_map.txt"},
                      DefaultFiles{{"cfg/field_map.txt", "field_map.txt"}, "field_map.txt"},
                      DefaultFiles{{"Config/message/field_map.txt", "etc/FieldDefinition.xml"},
                                   "Config/message/field_map.txt"},
                      DefaultFiles{{"cfg/FieldDefinition.xml"}, "cfg/FieldDefinition.xml"}));

TEST_F(Dictionary, WithoutAFileTheDictionaryIsEmpty) {
    // With nothing to find, instance() still returns a usable dictionary instead of throwing.
    const MD_FieldMap& dictionary = MD_FieldMap::instance();
    EXPECT_EQ(dictionary.size(), 0u);
    EXPECT_EQ(dictionary.findById(0), dictionary.end());
    EXPECT_FALSE(dictionary.slot(0).known);
}

TEST_F(Dictionary, InstanceAfterDestroyLoadsAgain) {
    support::write_file("search/field_map.txt", "A 1 INT");
    EXPECT_EQ(MD_FieldMap::instance().idToName(1), "A");
    // Without this call the rewritten file would go unnoticed, because instance() searches only
    // when there is no dictionary.
    MD_FieldMap::destroy();
    support::write_file("search/field_map.txt", "B 1 INT");
    EXPECT_EQ(MD_FieldMap::instance().idToName(1), "B");
}

TEST_F(Dictionary, ConcurrentFirstCallsShareOneLoad) {
    std::ostringstream contents;
    // A longer file makes the load last longer, which widens the time in which the threads can
    // meet inside it.
    for (int id = 1; id <= 4000; ++id) contents << 'F' << id << ' ' << id << " INT\n";
    support::write_file("search/field_map.txt", contents.str());

    std::atomic<bool> go{false};
    // Sized before the threads start, so each thread keeps a valid reference to an element of its
    // own and needs no lock to write it.
    std::vector<const MD_FieldMap*> seen(8);
    std::vector<std::thread> threads;
    threads.reserve(seen.size());
    for (auto& slot : seen) {
        threads.emplace_back([&go, &slot] {
            while (!go) std::this_thread::yield();
            const MD_FieldMap& dictionary = MD_FieldMap::instance();
            // Field 4000 is the last record of the file. A thread that saw a partly loaded
            // dictionary would leave its pointer null and fail the comparison below.
            if (dictionary.slot(4000).known) slot = &dictionary;
        });
    }
    go = true;
    // Joining makes the threads' writes to the vector visible here, so it has to come before the
    // loop that reads them.
    for (auto& thread : threads) thread.join();
    for (const MD_FieldMap* dictionary : seen) EXPECT_EQ(dictionary, &MD_FieldMap::instance());
}

}  // namespace
