#pragma once
// PreferencesPanel: the preferences of the partner link, the hot-desk login,
// the proxy and the manager account. Plain settings go to the user
// defaults; the hot-desk code, the partner login code and the manager
// password go to the Secret Service only: when it cannot take them, the
// panel says so, stays open and stores them nowhere else.
//
// Its sound and display part applies each change at once: the speech
// devices (kept under "AudioSpeechOutput" and "AudioSpeechInput"), the
// floating text's colour, the speed-dial buttons' size and the extra
// speed-dial panel with its message counts.
//
// Interface thread; owned by the window controller; opened with open(),
// never run as a nested event loop.

#include <QDialog>

#include <map>
#include <string>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class UserDefaults;

class PreferencesPanel : public QDialog {
    Q_OBJECT
public:
    PreferencesPanel(UserDefaults& prefs, QWidget* parent);

    // Fills the fields from the defaults and the Secret Service, then shows
    // the panel.
    void open() override;
    // Stores what the fields hold; false, with the reason shown, when a
    // secret could not be stored.
    bool Save();
    // The alternate call server is not used in mobility.
    void SetAltGkEnabled(bool enabled);

    QLineEdit* Field(const std::string& key);
    QCheckBox* mobility = nullptr;
    QLabel* status = nullptr;
    QComboBox* prefSpeechOutput = nullptr;
    QComboBox* prefSpeechInput = nullptr;
    QPushButton* prefFloatingTextColorWell = nullptr;
    QSlider* prefSliderWidth = nullptr;
    QSlider* prefSliderHeight = nullptr;
    QCheckBox* prefSpeedDialExtra = nullptr;
    QCheckBox* prefSpeedDialMessages = nullptr;

signals:
    // A speech device was chosen (OnPreferencesPopupChange).
    void SpeechDevicesChanged();
    // The floating text's colour (OnPreferencesColorChange).
    void FloatingColourChanged(const QColor& colour);
    // The speed-dial buttons' size (OnPreferencesSliderChange).
    void SpeedDialSizeChanged(int width, int height);
    // The extra panel or its message counts (OnPreferencesSpeedDialChange).
    void SpeedDialChanged();

private:
    void BuildSoundAndDisplay(class QVBoxLayout* layout);
    // Fills the device pop-ups and selects the stored choices (OnPreferences).
    void FillDevices();

    QLineEdit* AddField(class QFormLayout* form, const char* key, const char* label, bool secret);

    UserDefaults& prefs_;
    std::map<std::string, QLineEdit*> fields_;
    // The secrets as the panel found them, so that only a changed one is
    // stored.
    std::map<std::string, std::string> loaded_;
};
