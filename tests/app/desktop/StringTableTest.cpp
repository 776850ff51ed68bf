// The string table: its file form, texts without a translation, and look-ups
// from several threads at once, as the call-control thread makes them.

#include "app/call/TranslateString.h"
#include "app/desktop/StringTable.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// Six lines go in and two entries come out. The comment and the blank line hold no entry, one line
// lacks its closing quote and one its semicolon, and neither of those stops the lines around it
// from loading.
TEST(StringTableTest, ReadsEntriesAndSkipsLinesThatHoldNone) {
    TempDir dir;
    const std::string path = dir.Path() + "/Localizable.strings";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // Load opens the same path.
    std::ofstream(path) << "/* the call page */\n"
                           "\"Hang Up\" = \"Auflegen\";\n"
                           "  \"Say \\\"hello\\\"\"\t=\t\"Sag \\\"hallo\\\"\\nbitte\" ;\n"
                           "\"no end\" = \"missing\n"
                           "\"no semicolon\" = \"x\"\n"
                           "\n";
    StringTable table;
    ASSERT_TRUE(table.Load(path));
    EXPECT_EQ(table.Size(), 2u);
    EXPECT_STREQ(table.Translate("Hang Up"), "Auflegen");
    // Blanks and tabs around the key, the equals sign and the semicolon are dropped, and \" and \n
    // are decoded in the text. The look-up therefore uses the plain quotes.
    EXPECT_STREQ(table.Translate("Say \"hello\""), "Sag \"hallo\"\nbitte");
    EXPECT_STREQ(table.Translate("no semicolon"), "no semicolon");
    EXPECT_FALSE(table.Load(dir.Path() + "/none.strings"));
}

TEST(StringTableTest, ATextWithoutTranslationIsReturnedAsItIs) {
    const char* text = "Unable to connect";
    // EXPECT_EQ on two char pointers compares addresses, so the caller must get its own pointer
    // back, not an equal copy.
    EXPECT_EQ(TranslateString(text), text);
    EXPECT_STREQ(TranslateString(nullptr), "");
}

TEST(StringTableTest, TextsHandedOutStayValidWhileOtherThreadsLookUpAndAdd) {
    StringTable table;
    table.Add("Busy", "Besetzt");
    // Taken before the threads start and read again after they end, so it shows whether growth of
    // the table moves a text.
    const char* first = table.Translate("Busy");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                if (std::string(table.Translate("Busy")) != "Besetzt")
                    ++wrong;
                // Thread and index make each key new: 4 times 2000 gives 8000 additions while the
                // look-ups run.
                table.Add("key " + std::to_string(t) + " " + std::to_string(i), "text");
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_STREQ(first, "Besetzt");
    table.Add("Busy", "other");
    EXPECT_STREQ(table.Translate("Busy"), "Besetzt") << "a text once handed out keeps its storage";
}
