<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN" sourcelanguage="en_US">
<context>
    <name>DevButton</name>
    <message>
        <source>Rename</source>
        <translation>重命名</translation>
    </message>
    <message>
        <source>Please input name</source>
        <translation>请输入名称</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>确定</translation>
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
        <translation>固件升级</translation>
    </message>
    <message>
        <source>Gesture Control</source>
        <translation>手势控制</translation>
    </message>
    <message>
        <source>Smart Shooting</source>
        <translation>智能拍摄</translation>
    </message>
    <message>
        <source>Current Version</source>
        <translation>当前版本</translation>
    </message>
    <message>
        <source>Manual Upgrade</source>
        <translation>手动升级</translation>
    </message>
    <message>
        <source>Export Log</source>
        <translation>导出日志</translation>
    </message>
    <message>
        <source>Gesture Control-Button Switch</source>
        <translation>手势控制-按键开关</translation>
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
        <translation>立即升级</translation>
    </message>
    <message>
        <source>Choose Firmware</source>
        <translation>选择固件</translation>
    </message>
    <message>
        <source>None</source>
        <translation>无</translation>
    </message>
    <message>
        <source>Tips</source>
        <translation>提示</translation>
    </message>
    <message>
        <source>After turn on this function, you can triple-click the button on the device to turn on/off the &apos;Gesture Control&apos; function.

After triple-click the button, you can find the blue lights flash for twice which means executed successfully.</source>
        <translation>开启此功能后，三击设备上的按键即可开启或关闭“手势控制”功能。

三击按键后，蓝灯闪烁两次即表示执行成功。</translation>
    </message>
    <message>
        <source>Upgrade successfully!</source>
        <translation>升级成功！</translation>
    </message>
    <message>
        <source>Upgrade failed, please try again later.</source>
        <translation>升级失败，请稍后重试。</translation>
    </message>
    <message>
        <source>Warning:
Do not disconnect the device during upgrade, otherwise the device will crash!
</source>
        <translation>警告：
升级过程中请勿断开设备，否则设备将会损坏！
</translation>
    </message>
    <message>
        <source>Progress info</source>
        <translation>进度信息</translation>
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
        <translation>下载出错！</translation>
    </message>
    <message>
        <source>0MB/s - %1MB, total %2MB</source>
        <translation>0MB/s - %1MB，共 %2MB</translation>
    </message>
    <message>
        <source>No Device Connected</source>
        <translation>未连接设备</translation>
    </message>
    <message>
        <source>Please insert device first and try again!</source>
        <translation>请先连接设备，然后重试！</translation>
    </message>
    <message>
        <source>Downloading Firmware</source>
        <translation>正在下载固件</translation>
    </message>
    <message>
        <source>Firmware Invalid</source>
        <translation>固件无效</translation>
    </message>
    <message>
        <source>Please select valid firmware package and try again!</source>
        <translation>请选择有效的固件包，然后重试！</translation>
    </message>
    <message>
        <source>Extracting Log</source>
        <translation>正在导出日志</translation>
    </message>
    <message>
        <source>Please waiting and keep the device connected!</source>
        <translation>请稍候，并保持设备连接！</translation>
    </message>
    <message>
        <source>Extract log file successfully!</source>
        <translation>日志导出成功！</translation>
    </message>
    <message>
        <source>Extract log failed, please try again later!</source>
        <translation>日志导出失败，请稍后重试！</translation>
    </message>
    <message>
        <source>Software upgrade info</source>
        <translation>软件升级信息</translation>
    </message>
    <message>
        <source>New software is available: </source>
        <translation>有新软件可用：</translation>
    </message>
    <message>
        <source>!</source>
        <translation>！</translation>
    </message>
    <message>
        <source>Choose Storage Path</source>
        <translation>选择保存位置</translation>
    </message>
    <message>
        <source>Downloading Software</source>
        <translation>正在下载软件</translation>
    </message>
    <message>
        <source>The new software was saved as %1 but could not be opened. Please open it yourself.</source>
        <translation>新软件已保存为 %1，但无法打开。请手动打开。</translation>
    </message>
</context>
<context>
    <name>MsgInfoUi</name>
    <message>
        <source>Message</source>
        <translation>消息</translation>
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
        <translation>无法从服务器获取最新固件信息！</translation>
    </message>
    <message>
        <source>New firmware is available: </source>
        <translation>有新固件可用：</translation>
    </message>
    <message>
        <source>!</source>
        <translation>！</translation>
    </message>
    <message>
        <source>Current firmware is up to date!</source>
        <translation>当前固件已是最新版本！</translation>
    </message>
</context>
<context>
    <name>zava::pc::UvcPatchUpgrade</name>
    <message>
        <source>Warning:
Do not disconnect the device during upgrade, otherwise the device will crash!
</source>
        <translation>警告：
升级过程中请勿断开设备，否则设备将会损坏！
</translation>
    </message>
    <message>
        <source>Warning: Please close any other programs that might use device!</source>
        <translation>警告：请关闭其他可能正在使用设备的程序！</translation>
    </message>
    <message>
        <source>Upgrade failed, please try again later.</source>
        <translation>升级失败，请稍后重试。</translation>
    </message>
    <message>
        <source>Upgrade package is too old.</source>
        <translation>升级包版本过旧。</translation>
    </message>
    <message>
        <source>Upgrade successfully!</source>
        <translation>升级成功！</translation>
    </message>
</context>
</TS>
