#pragma once
// PhoneAppDirectoryPage: the directory page's view of the program's phone
// application (DirectoryPagePhone over CPhoneApp): its search and results,
// dialling, the current call under PALock, the user's rights and names,
// and the page's directory reads and writes, each through a session of its
// own with the default server and account ("NO LDAP SESSION!!!" when no
// server is set; a connect or bind failure is logged with its text).
//
// Threads: the interface thread only. Ownership: owns nothing; the phone
// application outlives it.

#include "app/desktop/DirectoryPagePhone.h"

class CPhoneApp;
class LDAPSession;

class PhoneAppDirectoryPage : public DirectoryPagePhone {
public:
    explicit PhoneAppDirectoryPage(CPhoneApp& app);

    const DirEntry* Result(int row) override;
    void Search(const std::string& text, bool groups, const bool kinds[5]) override;
    void FillList() override;
    void SelectForPresence(const std::string& guid) override;
    void SetRingbackNumber(const std::string& number) override;
    void ShowDirectoryPage() override;
    void Dial(const std::string& number, const std::string& remoteExtension) override;
    int CurrentCallState() override;
    std::string CurrentCallNumber() override;
    int NumberOfCalls() override;
    int EditMode() override;
    int ContactMode() override;
    int SmsEnabled() override;
    std::string UserName() override;
    std::string UserGuid() override;
    std::string HomeServer() override;
    std::string CompanySuffix() override;
    void Notice(const std::string& text) override;
    bool ReadEntry(const std::string& base, int scope, const std::string& filter,
                   const std::vector<std::string>& attributes, DirAttributes& entry, bool& found) override;
    bool ReadEntries(const std::string& base, int scope, const std::string& filter,
                     std::vector<DirAttributes>& entries) override;
    int ModifyEntry(const std::string& dn, const DirAttributes& replace) override;
    int AddEntry(const std::string& dn, const DirAttributes& attributes) override;
    int RenameEntry(const std::string& dn, const std::string& newRdn) override;
    int DeleteEntry(const std::string& dn) override;

private:
    // Runs work on a session of the default server and account; false when
    // none could be opened.
    template <typename Work>
    bool WithSession(const char* what, Work work);

    CPhoneApp& app_;
};
