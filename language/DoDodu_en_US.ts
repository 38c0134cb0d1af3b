<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US" sourcelanguage="en_US">
<context>
    <name>DevButton</name>
    <message>
        <source>Rename</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Please input name</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>OK</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>MainUserUi</name>
    <message>
        <source>Firmware Upgrade</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Gesture Control</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Smart Shooting</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Current Version</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Manual Upgrade</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Export Log</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Gesture Control-Button Switch</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>more</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Done</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Update Now</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Choose Firmware</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>None</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Tips</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>After turn on this function, you can triple-click the button on the device to turn on/off the &apos;Gesture Control&apos; function.

After triple-click the button, you can find the blue lights flash for twice which means executed successfully.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Upgrade successfully!</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Upgrade failed, please try again later.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Warning:
Do not disconnect the device during upgrade, otherwise the device will crash!
</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Progress info</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>0MB/s - 0MB, total %1MB</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>%1MB/s - %2MB, total %3MB</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Download error!</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>0MB/s - %1MB, total %2MB</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>No Device Connected</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Please insert device first and try again!</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Downloading Firmware</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Firmware Invalid</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Please select valid firmware package and try again!</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Extracting Log</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Please waiting and keep the device connected!</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Extract log file successfully!</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Extract log failed, please try again later!</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Software upgrade info</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>New software is available: </source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>!</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Choose Storage Path</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Downloading Software</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>The new software was saved as %1 but could not be opened. Please open it yourself.</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>MsgInfoUi</name>
    <message>
        <source>Message</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>No</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Yes</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>zava::pc::UvcDevice</name>
    <message>
        <source>Cannot get latest firmware info from server!</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>New firmware is available: </source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>!</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Current firmware is up to date!</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>zava::pc::UvcPatchUpgrade</name>
    <message>
        <source>Warning:
Do not disconnect the device during upgrade, otherwise the device will crash!
</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Warning: Please close any other programs that might use device!</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Upgrade failed, please try again later.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Upgrade package is too old.</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Upgrade successfully!</source>
        <translation type="unfinished"></translation>
    </message>
</context>
</TS>
