#include "app/desktop/PreferencesPanel.h"

#include "app/call/TranslateString.h"
#include "app/desktop/SecretStore.h"
#include "app/desktop/UserDefaults.h"
#include "kernel/OSConsole.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

PreferencesPanel::PreferencesPanel(UserDefaults& prefs, QWidget* parent) : QDialog(parent), prefs_(prefs) {
    setObjectName("preferences");
    setWindowTitle(TranslateString("Preferences"));
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout();
    AddField(form, "Partner IPAddress", "Call server or partner", false);
    AddField(form, "Alt IPAddress", "Alternate call server", false)->setObjectName("altGk");
    AddField(form, "Partner Port", "Partner port", false);
    AddField(form, SecretStore::kPartnerLoginCode, "Partner login code", true);
    AddField(form, "HotDeskUser", "Hot-desk user", false);
    AddField(form, SecretStore::kHotDeskCode, "Hot-desk code", true);
    AddField(form, "ProxyServer", "Proxy server", false);
    AddField(form, "managerUser", "Manager account", false);
    AddField(form, SecretStore::kManagerPassword, "Manager password", true);
    mobility = new QCheckBox(TranslateString("Mobility"), this);
    mobility->setObjectName("mobility");
    form->addRow(QString(), mobility);
    layout->addLayout(form);
    status = new QLabel(this);
    status->setObjectName("status");
    status->setWordWrap(true);
    layout->addWidget(status);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        if (Save())
            accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

QLineEdit* PreferencesPanel::AddField(QFormLayout* form, const char* key, const char* label, bool secret) {
    auto* field = new QLineEdit(this);
    field->setObjectName(key);
    if (secret)
        field->setEchoMode(QLineEdit::Password);
    form->addRow(TranslateString(label), field);
    fields_[key] = field;
    return field;
}

QLineEdit* PreferencesPanel::Field(const std::string& key) {
    auto found = fields_.find(key);
    return found == fields_.end() ? nullptr : found->second;
}

void PreferencesPanel::open() {
    loaded_.clear();
    for (auto& [key, field] : fields_) {
        if (SecretStore::IsSecret(key)) {
            loaded_[key] = SecretStore::Read(key);
            field->setText(QString::fromStdString(loaded_[key]));
        } else {
            field->setText(QString::fromStdString(prefs_.String(key)));
        }
    }
    mobility->setChecked(prefs_.Flag("mobility"));
    SetAltGkEnabled(!mobility->isChecked());
    status->clear();
    QDialog::open();
}

bool PreferencesPanel::Save() {
    QString failures;
    for (auto& [key, field] : fields_) {
        const std::string value = field->text().toStdString();
        if (!SecretStore::IsSecret(key)) {
            prefs_.Set(key, value);
            continue;
        }
        if (loaded_.count(key) != 0 && loaded_[key] == value)
            continue;
        std::string why;
        if (SecretStore::Store(key, value, &why)) {
            loaded_[key] = value;
            continue;
        }
        // The reason names the store, never the secret.
        os_print("PreferencesPanel::Save - %s not stored: %s", key.c_str(), why.c_str());
        failures += QString("%1: %2\n").arg(QString::fromStdString(key), QString::fromStdString(why));
    }
    prefs_.Set("mobility", mobility->isChecked() ? "1" : "0");
    if (failures.isEmpty())
        return true;
    status->setText(QString(TranslateString("Not stored, the Secret Service of the desktop is not available:")) +
                    "\n" + failures);
    return false;
}

void PreferencesPanel::SetAltGkEnabled(bool enabled) { fields_["Alt IPAddress"]->setEnabled(enabled); }
