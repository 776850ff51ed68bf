// The demo company's LDIF: each password marker becomes a fresh password,
// kept in a file only the user may read, its name bound to the entry that
// holds it; the users under cn=Users become the feed's items; a marker
// without a plain name is refused.

#include "tests/support/TempDir.h"
#include "tools/demo/DemoCompany.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

// The temporary stream is closed at the end of its statement, so the text is on disk before the
// path is returned.
std::string Write(const TempDir& dir, const std::string& name, const std::string& text) {
    std::ofstream(dir.File(name)) << text;
    return dir.File(name);
}

std::string Read(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

TEST(DemoCompanyTest, MarkersBecomeFreshPasswordsInPrivateFilesAndBindNames) {
    TempDir dir;
    // Ann stands here twice under the same GUID, with a marker only in the entry below cn=Users.
    // GUEST has a marker but is not a User, so it should get a password and a bind name without
    // joining the users.
    const std::string ldif =
        "# a comment\n"
        "dn: GUID=u1,cn=Users\nobjectClass: User\nGUID: u1\ncn: Ann\nGlobalTelephoneNumber: 201\n"
        "userPassword: @PASSWORD:201@\n\n"
        "dn: GUID=u1\nobjectClass: User\nGUID: u1\ncn: Ann\nGlobalTelephoneNumber: 201\n\n"
        "dn: cn=GUEST\nobjectClass: pbxEntry\nuserPassword: @PASSWORD:GUEST@\n";
    DemoCompany company;
    std::string why;
    ASSERT_TRUE(company.Load(Write(dir, "c.ldif", ldif), &why)) << why;
    ASSERT_TRUE(company.WriteFiles(dir.Path(), &why)) << why;

    // The whole map is compared, so a bind name for Ann's second entry, or one more name, would
    // fail too.
    EXPECT_EQ(company.BindNames(),
              (std::map<std::string, std::string>{{"201", "GUID=u1,cn=Users"}, {"GUEST", "cn=GUEST"}}));
    ASSERT_EQ(company.Users().size(), 1u) << "the copy at the top of the tree is the same user";
    EXPECT_EQ(company.Users()[0].number, "201");
    EXPECT_EQ(company.Users()[0].name, "Ann");
    const std::string password = Read(dir.File("password-201"));
    // 32 characters and the newline that ends the file; the substr below leaves the newline off to
    // compare with the LDIF.
    ASSERT_EQ(password.size(), 33u);
    EXPECT_NE(password, Read(dir.File("password-GUEST")));
    // The file and the LDIF must carry the same password, or a bind with the one from the file
    // would not match the entry.
    EXPECT_NE(company.Ldif().find("userPassword: " + password.substr(0, 32) + "\n"), std::string::npos);
    EXPECT_EQ(company.Ldif().find("@PASSWORD"), std::string::npos);
    EXPECT_EQ(company.Ldif().find("# a comment"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(dir.File("password-201").c_str(), &st), 0);
    // The mask drops the file type bits, leaving read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(Read(dir.File("binds")).find("201 GUID=u1,cn=Users\n"), std::string::npos);

    // Loads the same file from disk again, so the two LDIF texts can differ only by what Load
    // generates.
    DemoCompany again;
    ASSERT_TRUE(again.Load(dir.File("c.ldif"), &why));
    EXPECT_NE(again.Ldif(), company.Ldif()) << "passwords are made afresh at each start";
}

TEST(DemoCompanyTest, AMarkerWithoutAPlainNameOrEntryAndAMissingFileAreRefused) {
    TempDir dir;
    // In turn: a name with a path in it, a marker without its closing @, and a marker before any
    // dn line, which has no entry to bind to.
    for (const std::string& ldif : {std::string("dn: cn=x\nuserPassword: @PASSWORD:../x@\n"),
                                    std::string("dn: cn=x\nuserPassword: @PASSWORD:open\n"),
                                    std::string("userPassword: @PASSWORD:x@\n")}) {
        DemoCompany company;
        std::string why;
        // Each round overwrites bad.ldif, since opening the stream truncates the file, so a
        // refusal belongs to that round's text alone.
        EXPECT_FALSE(company.Load(Write(dir, "bad.ldif", ldif), &why)) << ldif;
        EXPECT_NE(why.find("a password marker without a plain name or entry"), std::string::npos) << why;
    }
    DemoCompany company;
    std::string why;
    // A file that cannot be opened must give a reason of its own, distinct from the marker's.
    EXPECT_FALSE(company.Load(dir.File("missing.ldif"), &why));
    EXPECT_NE(why.find("cannot read"), std::string::npos) << why;
}
