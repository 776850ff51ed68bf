/*
 * Builds the preferences dialog and moves values between its widgets and two stores, the user
 * defaults and the Secret Service. The upper part works as a form: open() loads the fields, and
 * nothing is written until Save runs from the Save button. The lower part has no such step, as its
 * handlers write to the defaults and emit a signal as soon as the user changes something. The map
 * of fields by preference key ties the form together, since open() and Save() both walk it and ask
 * SecretStore which store a key belongs to.
 */
#include "app/desktop/PreferencesPanel.h"

#include "app/call/TranslateString.h"
#include "app/desktop/AudioPreferences.h"
#include "app/desktop/SecretStore.h"
#include "app/desktop/UserDefaults.h"
#include "kernel/OSConsole.h"

#include <QCheckBox>
#include <QColor>
#include <QColorDialog>
#include <QComboBox>
#include <QGroupBox>
#include <QSlider>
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
    // The object name replaces the key that AddField set, but the field map still holds this field
    // under "Alt IPAddress".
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
    BuildSoundAndDisplay(layout);
    status = new QLabel(this);
    status->setObjectName("status");
    status->setWordWrap(true);
    layout->addWidget(status);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    layout->addWidget(buttons);
    // The dialog closes only if Save succeeds. After a failure it stays open with the reason in
    // the status label, so the user can try again or cancel.
    connect(buttons, &QDialogButtonBox::accepted, this, [this] {
        if (Save())
            accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

// The key serves both as the widget's object name and as the preference key under which open() and
// Save() load and store the text. A field added here therefore takes part in both without further
// code. The secret flag only masks the typing; where the value is stored is decided by
// SecretStore::IsSecret, so the two must agree.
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
    // Secrets remembered from an earlier opening are dropped, so Save compares with what the store
    // holds now.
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
    // Set from the checkbox just loaded, so the field's state matches the stored mobility flag
    // when the panel appears.
    SetAltGkEnabled(!mobility->isChecked());
    status->clear();
    FillDevices();
    QDialog::open();
}

// Failures are collected rather than ending the loop, so one refused secret does not keep the
// other settings from being stored. A false result therefore means partly saved, not unsaved.
bool PreferencesPanel::Save() {
    QString failures;
    for (auto& [key, field] : fields_) {
        const std::string value = field->text().toStdString();
        if (!SecretStore::IsSecret(key)) {
            prefs_.Set(key, value);
            continue;
        }
        // An unchanged secret is skipped, so saving plain settings works even when the Secret
        // Service is absent. If open() has not run there is no remembered value, and the secret is
        // stored regardless.
        if (loaded_.count(key) != 0 && loaded_[key] == value)
            continue;
        std::string why;
        if (SecretStore::Store(key, value, &why)) {
            // Remembering the stored value makes a second attempt retry just what failed: if two
            // secrets changed and one was refused, the next Save sends that one alone.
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

// The constructor must have added this key, because indexing the map with a missing one would
// insert a null pointer and then call through it.
void PreferencesPanel::SetAltGkEnabled(bool enabled) { fields_["Alt IPAddress"]->setEnabled(enabled); }

// ---- sound and display, applied at once -----------------------------------------------

namespace {

QSlider* SizeSlider(QWidget* parent, const char* name, int value) {
    auto* slider = new QSlider(Qt::Horizontal, parent);
    slider->setObjectName(name);
    slider->setRange(24, 160);
    // A missing or non-positive size becomes 54, and the slider's range limits the rest: 200
    // becomes 160 and 10 becomes 24.
    slider->setValue(value > 0 ? value : 54);
    return slider;
}

}  // namespace

void PreferencesPanel::BuildSoundAndDisplay(QVBoxLayout* layout) {
    auto* group = new QGroupBox(TranslateString("Sound and display"), this);
    auto* form = new QFormLayout(group);
    prefSpeechOutput = new QComboBox(group);
    prefSpeechOutput->setObjectName("prefSpeechOutput");
    prefSpeechInput = new QComboBox(group);
    prefSpeechInput->setObjectName("prefSpeechInput");
    form->addRow(TranslateString("Speech output"), prefSpeechOutput);
    form->addRow(TranslateString("Speech input"), prefSpeechInput);
    const struct {
        QComboBox* box;
        const char* key;
    } kDevices[] = {{prefSpeechOutput, "AudioSpeechOutput"}, {prefSpeechInput, "AudioSpeechInput"}};
    for (const auto& device : kDevices) {
        const std::string key = device.key;
        QComboBox* box = device.box;
        // The activated signal comes from a user's choice, not from code, so FillDevices can clear
        // and refill the boxes without overwriting the stored device. Box and key are captured by
        // value because the table is gone once this method returns.
        connect(box, &QComboBox::activated, this, [this, box, key] {
            prefs_.Set(key, box->currentText().toStdString());
            emit SpeechDevicesChanged();
        });
    }
    prefFloatingTextColorWell = new QPushButton(TranslateString("Choose..."), group);
    prefFloatingTextColorWell->setObjectName("prefFloatingTextColorWell");
    form->addRow(TranslateString("Floating text colour"), prefFloatingTextColorWell);
    connect(prefFloatingTextColorWell, &QPushButton::clicked, this, [this] {
        auto* dialog = new QColorDialog(QColor(QString::fromStdString(prefs_.String("FloatingTextColor"))), this);
        // The dialog is opened without waiting, so it must outlive this handler; it deletes itself
        // when closed.
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        // Sent when the user confirms a colour, so cancelling leaves the stored one as it was.
        connect(dialog, &QColorDialog::colorSelected, this, [this](const QColor& colour) {
            prefs_.Set("FloatingTextColor", colour.name().toStdString());
            emit FloatingColourChanged(colour);
        });
        dialog->open();
    });
    prefSliderWidth = SizeSlider(group, "prefSliderWidth", prefs_.Integer("favWidth"));
    prefSliderHeight = SizeSlider(group, "prefSliderHeight", prefs_.Integer("favHeight"));
    form->addRow(TranslateString("Button width"), prefSliderWidth);
    form->addRow(TranslateString("Button height"), prefSliderHeight);
    // Connected after the starting values are set, so building the panel writes nothing. Either
    // slider stores both sizes: with no height stored, moving the width to 80 also saves the
    // height shown, 54.
    for (QSlider* slider : {prefSliderWidth, prefSliderHeight})
        connect(slider, &QSlider::valueChanged, this, [this] {
            prefs_.Set("favWidth", std::to_string(prefSliderWidth->value()));
            prefs_.Set("favHeight", std::to_string(prefSliderHeight->value()));
            emit SpeedDialSizeChanged(prefSliderWidth->value(), prefSliderHeight->value());
        });
    prefSpeedDialExtra = new QCheckBox(TranslateString("Extra speed-dial panel"), group);
    prefSpeedDialExtra->setObjectName("SpeedDialExtra");
    prefSpeedDialMessages = new QCheckBox(TranslateString("Count the messages of speed dials"), group);
    prefSpeedDialMessages->setObjectName("SpeedDialMessages");
    form->addRow(QString(), prefSpeedDialExtra);
    form->addRow(QString(), prefSpeedDialMessages);
    const struct {
        QCheckBox* box;
        const char* key;
    } kFlags[] = {{prefSpeedDialExtra, "SpeedDialExtra"}, {prefSpeedDialMessages, "SpeedDialMessages"}};
    for (const auto& flag : kFlags) {
        const std::string key = flag.key;
        QCheckBox* box = flag.box;
        // Set before the connection below, because toggled also fires for changes made by code and
        // would write the flag back and emit the signal.
        box->setChecked(prefs_.Flag(key));
        connect(box, &QCheckBox::toggled, this, [this, key](bool on) {
            prefs_.Set(key, on ? "1" : "0");
            emit SpeedDialChanged();
        });
    }
    layout->addWidget(group);
}

// Runs at every opening, so devices plugged in or removed since the last one are taken into
// account. The table refers to the name lists by reference, so the local copy of the lists must
// stay alive through the loop.
void PreferencesPanel::FillDevices() {
    const AudioPreferences::Lists lists = AudioPreferences::DeviceLists();
    const struct {
        QComboBox* box;
        const std::vector<std::string>& names;
        const char* key;
    } kDevices[] = {{prefSpeechOutput, lists.outputs, "AudioSpeechOutput"},
                    {prefSpeechInput, lists.inputs, "AudioSpeechInput"}};
    for (const auto& device : kDevices) {
        device.box->clear();
        for (const std::string& name : device.names)
            device.box->addItem(QString::fromStdString(name));
        // A stored device that is not in the list gives index -1 and an empty selection. Its name
        // stays in the defaults, so it is selected again once the device is back.
        device.box->setCurrentIndex(device.box->findText(QString::fromStdString(prefs_.String(device.key))));
    }
}
