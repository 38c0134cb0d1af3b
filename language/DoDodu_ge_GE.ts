<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE" sourcelanguage="en_US">
<context>
    <name>DevButton</name>
    <message>
        <source>Rename</source>
        <translation>Umbenennen</translation>
    </message>
    <message>
        <source>Please input name</source>
        <translation>Bitte Namen eingeben</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
</context>
<context>
    <name>MainUserUi</name>
    <message>
        <source>Firmware Upgrade</source>
        <translation>Firmware-Update</translation>
    </message>
    <message>
        <source>Gesture Control</source>
        <translation>Gestensteuerung</translation>
    </message>
    <message>
        <source>Smart Shooting</source>
        <translation>Intelligente Aufnahme</translation>
    </message>
    <message>
        <source>Current Version</source>
        <translation>Installiert</translation>
    </message>
    <message>
        <source>Manual Upgrade</source>
        <translation>Manuelles Update</translation>
    </message>
    <message>
        <source>Export Log</source>
        <translation>Protokoll exportieren</translation>
    </message>
    <message>
        <source>Gesture Control-Button Switch</source>
        <translation>Gestensteuerung per Taste</translation>
    </message>
    <message>
        <source>more</source>
        <translation>mehr</translation>
    </message>
    <message>
        <source>Done</source>
        <translation>Fertig</translation>
    </message>
    <message>
        <source>Update Now</source>
        <translation>Jetzt aktualisieren</translation>
    </message>
    <message>
        <source>Choose Firmware</source>
        <translation>Firmware wählen</translation>
    </message>
    <message>
        <source>None</source>
        <translation>Keine</translation>
    </message>
    <message>
        <source>Tips</source>
        <translation>Hinweis</translation>
    </message>
    <message>
        <source>After turn on this function, you can triple-click the button on the device to turn on/off the &apos;Gesture Control&apos; function.

After triple-click the button, you can find the blue lights flash for twice which means executed successfully.</source>
        <translation>Ist diese Funktion eingeschaltet, schalten Sie die „Gestensteuerung“ durch dreimaliges Drücken der Taste am Gerät ein oder aus.

Blinkt danach die blaue Leuchte zweimal, war der Vorgang erfolgreich.</translation>
    </message>
    <message>
        <source>Upgrade successfully!</source>
        <translation>Update erfolgreich!</translation>
    </message>
    <message>
        <source>Upgrade failed, please try again later.</source>
        <translation>Update fehlgeschlagen. Bitte erneut versuchen.</translation>
    </message>
    <message>
        <source>Warning:
Do not disconnect the device during upgrade, otherwise the device will crash!
</source>
        <translation>Warnung:
Trennen Sie das Gerät während des Updates nicht, sonst wird es beschädigt!
</translation>
    </message>
    <message>
        <source>Progress info</source>
        <translation>Fortschritt</translation>
    </message>
    <message>
        <source>0MB/s - 0MB, total %1MB</source>
        <translation>0MB/s - 0MB, gesamt %1MB</translation>
    </message>
    <message>
        <source>%1MB/s - %2MB, total %3MB</source>
        <translation>%1MB/s - %2MB, gesamt %3MB</translation>
    </message>
    <message>
        <source>Download error!</source>
        <translation>Fehler beim Herunterladen!</translation>
    </message>
    <message>
        <source>0MB/s - %1MB, total %2MB</source>
        <translation>0MB/s - %1MB, gesamt %2MB</translation>
    </message>
    <message>
        <source>No Device Connected</source>
        <translation>Kein Gerät verbunden</translation>
    </message>
    <message>
        <source>Please insert device first and try again!</source>
        <translation>Bitte zuerst ein Gerät anschließen und erneut versuchen!</translation>
    </message>
    <message>
        <source>Downloading Firmware</source>
        <translation>Firmware wird heruntergeladen</translation>
    </message>
    <message>
        <source>Firmware Invalid</source>
        <translation>Ungültige Firmware</translation>
    </message>
    <message>
        <source>Please select valid firmware package and try again!</source>
        <translation>Bitte ein gültiges Firmware-Paket wählen und erneut versuchen!</translation>
    </message>
    <message>
        <source>Extracting Log</source>
        <translation>Protokoll wird exportiert</translation>
    </message>
    <message>
        <source>Please waiting and keep the device connected!</source>
        <translation>Bitte warten und das Gerät verbunden lassen!</translation>
    </message>
    <message>
        <source>Extract log file successfully!</source>
        <translation>Protokoll erfolgreich exportiert!</translation>
    </message>
    <message>
        <source>Extract log failed, please try again later!</source>
        <translation>Export des Protokolls fehlgeschlagen, bitte später erneut versuchen!</translation>
    </message>
    <message>
        <source>Software upgrade info</source>
        <translation>Software-Update</translation>
    </message>
    <message>
        <source>New software is available: </source>
        <translation>Neue Software verfügbar: </translation>
    </message>
    <message>
        <source>!</source>
        <translation>!</translation>
    </message>
    <message>
        <source>Choose Storage Path</source>
        <translation>Speicherort wählen</translation>
    </message>
    <message>
        <source>Downloading Software</source>
        <translation>Software wird heruntergeladen</translation>
    </message>
    <message>
        <source>The new software was saved as %1 but could not be opened. Please open it yourself.</source>
        <translation>Die neue Software wurde als %1 gespeichert, konnte aber nicht geöffnet werden. Bitte öffnen Sie sie selbst.</translation>
    </message>
</context>
<context>
    <name>MsgInfoUi</name>
    <message>
        <source>Message</source>
        <translation>Meldung</translation>
    </message>
    <message>
        <source>No</source>
        <translation>Nein</translation>
    </message>
    <message>
        <source>Yes</source>
        <translation>Ja</translation>
    </message>
</context>
<context>
    <name>zava::pc::UvcDevice</name>
    <message>
        <source>Cannot get latest firmware info from server!</source>
        <translation>Keine Firmware-Information vom Server erhalten!</translation>
    </message>
    <message>
        <source>New firmware is available: </source>
        <translation>Neue Firmware verfügbar: </translation>
    </message>
    <message>
        <source>!</source>
        <translation>!</translation>
    </message>
    <message>
        <source>Current firmware is up to date!</source>
        <translation>Die Firmware ist aktuell!</translation>
    </message>
</context>
<context>
    <name>zava::pc::UvcPatchUpgrade</name>
    <message>
        <source>Warning:
Do not disconnect the device during upgrade, otherwise the device will crash!
</source>
        <translation>Warnung:
Trennen Sie das Gerät während des Updates nicht, sonst wird es beschädigt!
</translation>
    </message>
    <message>
        <source>Warning: Please close any other programs that might use device!</source>
        <translation>Warnung: Bitte alle anderen Programme schließen, die das Gerät verwenden könnten!</translation>
    </message>
    <message>
        <source>Upgrade failed, please try again later.</source>
        <translation>Update fehlgeschlagen. Bitte erneut versuchen.</translation>
    </message>
    <message>
        <source>Upgrade package is too old.</source>
        <translation>Das Update-Paket ist zu alt.</translation>
    </message>
    <message>
        <source>Upgrade successfully!</source>
        <translation>Update erfolgreich!</translation>
    </message>
</context>
</TS>
