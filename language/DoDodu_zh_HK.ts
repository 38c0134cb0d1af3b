<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_HK" sourcelanguage="en_US">
<context>
    <name>DevButton</name>
    <message>
        <source>Rename</source>
        <translation>重新命名</translation>
    </message>
    <message>
        <source>Please input name</source>
        <translation>請輸入名稱</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>確定</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
</context>
<context>
    <name>MainUserUi</name>
    <message>
        <source>Firmware Upgrade</source>
        <translation>韌體升級</translation>
    </message>
    <message>
        <source>Gesture Control</source>
        <translation>手勢控制</translation>
    </message>
    <message>
        <source>Smart Shooting</source>
        <translation>智能拍攝</translation>
    </message>
    <message>
        <source>Current Version</source>
        <translation>目前版本</translation>
    </message>
    <message>
        <source>Manual Upgrade</source>
        <translation>手動升級</translation>
    </message>
    <message>
        <source>Export Log</source>
        <translation>匯出日誌</translation>
    </message>
    <message>
        <source>Gesture Control-Button Switch</source>
        <translation>手勢控制-按鍵開關</translation>
    </message>
    <message>
        <source>more</source>
        <translation>更多</translation>
    </message>
    <message>
        <source>Done</source>
        <translation>完成</translation>
    </message>
    <message>
        <source>Update Now</source>
        <translation>立即升級</translation>
    </message>
    <message>
        <source>Choose Firmware</source>
        <translation>選擇韌體</translation>
    </message>
    <message>
        <source>None</source>
        <translation>無</translation>
    </message>
    <message>
        <source>Tips</source>
        <translation>提示</translation>
    </message>
    <message>
        <source>After turn on this function, you can triple-click the button on the device to turn on/off the &apos;Gesture Control&apos; function.

After triple-click the button, you can find the blue lights flash for twice which means executed successfully.</source>
        <translation>開啟此功能後，三擊裝置上的按鍵即可開啟或關閉「手勢控制」功能。

三擊按鍵後，藍燈閃爍兩次即表示執行成功。</translation>
    </message>
    <message>
        <source>Upgrade successfully!</source>
        <translation>升級成功！</translation>
    </message>
    <message>
        <source>Upgrade failed, please try again later.</source>
        <translation>升級失敗，請稍後再試。</translation>
    </message>
    <message>
        <source>Warning:
Do not disconnect the device during upgrade, otherwise the device will crash!
</source>
        <translation>警告：
升級期間請勿中斷裝置連接，否則裝置將會損壞！
</translation>
    </message>
    <message>
        <source>Progress info</source>
        <translation>進度資訊</translation>
    </message>
    <message>
        <source>0MB/s - 0MB, total %1MB</source>
        <translation>0MB/s - 0MB，共 %1MB</translation>
    </message>
    <message>
        <source>%1MB/s - %2MB, total %3MB</source>
        <translation>%1MB/s - %2MB，共 %3MB</translation>
    </message>
    <message>
        <source>Download error!</source>
        <translation>下載出錯！</translation>
    </message>
    <message>
        <source>0MB/s - %1MB, total %2MB</source>
        <translation>0MB/s - %1MB，共 %2MB</translation>
    </message>
    <message>
        <source>No Device Connected</source>
        <translation>未連接裝置</translation>
    </message>
    <message>
        <source>Please insert device first and try again!</source>
        <translation>請先連接裝置，然後再試！</translation>
    </message>
    <message>
        <source>Downloading Firmware</source>
        <translation>正在下載韌體</translation>
    </message>
    <message>
        <source>Firmware Invalid</source>
        <translation>韌體無效</translation>
    </message>
    <message>
        <source>Please select valid firmware package and try again!</source>
        <translation>請選擇有效的韌體套件，然後再試！</translation>
    </message>
    <message>
        <source>Extracting Log</source>
        <translation>正在匯出日誌</translation>
    </message>
    <message>
        <source>Please waiting and keep the device connected!</source>
        <translation>請稍候，並保持裝置連接！</translation>
    </message>
    <message>
        <source>Extract log file successfully!</source>
        <translation>日誌匯出成功！</translation>
    </message>
    <message>
        <source>Extract log failed, please try again later!</source>
        <translation>日誌匯出失敗，請稍後再試！</translation>
    </message>
    <message>
        <source>Software upgrade info</source>
        <translation>軟件升級資訊</translation>
    </message>
    <message>
        <source>New software is available: </source>
        <translation>有新軟件可用：</translation>
    </message>
    <message>
        <source>!</source>
        <translation>！</translation>
    </message>
    <message>
        <source>Choose Storage Path</source>
        <translation>選擇儲存位置</translation>
    </message>
    <message>
        <source>Downloading Software</source>
        <translation>正在下載軟件</translation>
    </message>
    <message>
        <source>The new software was saved as %1 but could not be opened. Please open it yourself.</source>
        <translation>新軟件已儲存為 %1，但無法開啟。請自行開啟。</translation>
    </message>
</context>
<context>
    <name>MsgInfoUi</name>
    <message>
        <source>Message</source>
        <translation>訊息</translation>
    </message>
    <message>
        <source>No</source>
        <translation>否</translation>
    </message>
    <message>
        <source>Yes</source>
        <translation>是</translation>
    </message>
</context>
<context>
    <name>zava::pc::UvcDevice</name>
    <message>
        <source>Cannot get latest firmware info from server!</source>
        <translation>無法從伺服器取得最新韌體資訊！</translation>
    </message>
    <message>
        <source>New firmware is available: </source>
        <translation>有新韌體可用：</translation>
    </message>
    <message>
        <source>!</source>
        <translation>！</translation>
    </message>
    <message>
        <source>Current firmware is up to date!</source>
        <translation>目前韌體已是最新版本！</translation>
    </message>
</context>
<context>
    <name>zava::pc::UvcPatchUpgrade</name>
    <message>
        <source>Warning:
Do not disconnect the device during upgrade, otherwise the device will crash!
</source>
        <translation>警告：
升級期間請勿中斷裝置連接，否則裝置將會損壞！
</translation>
    </message>
    <message>
        <source>Warning: Please close any other programs that might use device!</source>
        <translation>警告：請關閉其他可能正在使用裝置的程式！</translation>
    </message>
    <message>
        <source>Upgrade failed, please try again later.</source>
        <translation>升級失敗，請稍後再試。</translation>
    </message>
    <message>
        <source>Upgrade package is too old.</source>
        <translation>升級套件版本過舊。</translation>
    </message>
    <message>
        <source>Upgrade successfully!</source>
        <translation>升級成功！</translation>
    </message>
</context>
</TS>
