<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ja_JP" sourcelanguage="en_US">
<context>
    <name>DevButton</name>
    <message>
        <source>Rename</source>
        <translation>名前の変更</translation>
    </message>
    <message>
        <source>Please input name</source>
        <translation>名前を入力してください</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>キャンセル</translation>
    </message>
</context>
<context>
    <name>MainUserUi</name>
    <message>
        <source>Firmware Upgrade</source>
        <translation>ファームウェア更新</translation>
    </message>
    <message>
        <source>Gesture Control</source>
        <translation>ジェスチャー操作</translation>
    </message>
    <message>
        <source>Smart Shooting</source>
        <translation>スマート撮影</translation>
    </message>
    <message>
        <source>Current Version</source>
        <translation>現在のバージョン</translation>
    </message>
    <message>
        <source>Manual Upgrade</source>
        <translation>手動で更新</translation>
    </message>
    <message>
        <source>Export Log</source>
        <translation>ログを書き出す</translation>
    </message>
    <message>
        <source>Gesture Control-Button Switch</source>
        <translation>ジェスチャー操作-ボタン切替</translation>
    </message>
    <message>
        <source>more</source>
        <translation>詳細</translation>
    </message>
    <message>
        <source>Done</source>
        <translation>完了</translation>
    </message>
    <message>
        <source>Update Now</source>
        <translation>今すぐ更新</translation>
    </message>
    <message>
        <source>Choose Firmware</source>
        <translation>ファームウェアを選択</translation>
    </message>
    <message>
        <source>None</source>
        <translation>なし</translation>
    </message>
    <message>
        <source>Tips</source>
        <translation>ヒント</translation>
    </message>
    <message>
        <source>After turn on this function, you can triple-click the button on the device to turn on/off the &apos;Gesture Control&apos; function.

After triple-click the button, you can find the blue lights flash for twice which means executed successfully.</source>
        <translation>この機能をオンにすると、デバイスのボタンを3回押して「ジェスチャー操作」をオン/オフできます。

ボタンを3回押した後、青いランプが2回点滅すれば成功です。</translation>
    </message>
    <message>
        <source>Upgrade successfully!</source>
        <translation>更新に成功しました！</translation>
    </message>
    <message>
        <source>Upgrade failed, please try again later.</source>
        <translation>更新に失敗しました。後で再試行してください。</translation>
    </message>
    <message>
        <source>Warning:
Do not disconnect the device during upgrade, otherwise the device will crash!
</source>
        <translation>警告：
更新中はデバイスを取り外さないでください。デバイスが故障するおそれがあります！
</translation>
    </message>
    <message>
        <source>Progress info</source>
        <translation>進行状況</translation>
    </message>
    <message>
        <source>0MB/s - 0MB, total %1MB</source>
        <translation>0MB/s - 0MB、合計 %1MB</translation>
    </message>
    <message>
        <source>%1MB/s - %2MB, total %3MB</source>
        <translation>%1MB/s - %2MB、合計 %3MB</translation>
    </message>
    <message>
        <source>Download error!</source>
        <translation>ダウンロードエラー！</translation>
    </message>
    <message>
        <source>0MB/s - %1MB, total %2MB</source>
        <translation>0MB/s - %1MB、合計 %2MB</translation>
    </message>
    <message>
        <source>No Device Connected</source>
        <translation>デバイスが接続されていません</translation>
    </message>
    <message>
        <source>Please insert device first and try again!</source>
        <translation>デバイスを接続してから、もう一度お試しください！</translation>
    </message>
    <message>
        <source>Downloading Firmware</source>
        <translation>ファームウェアをダウンロード中</translation>
    </message>
    <message>
        <source>Firmware Invalid</source>
        <translation>無効なファームウェア</translation>
    </message>
    <message>
        <source>Please select valid firmware package and try again!</source>
        <translation>有効なファームウェアパッケージを選択して、もう一度お試しください！</translation>
    </message>
    <message>
        <source>Extracting Log</source>
        <translation>ログを書き出し中</translation>
    </message>
    <message>
        <source>Please waiting and keep the device connected!</source>
        <translation>しばらくお待ちください。デバイスは接続したままにしてください！</translation>
    </message>
    <message>
        <source>Extract log file successfully!</source>
        <translation>ログを書き出しました！</translation>
    </message>
    <message>
        <source>Extract log failed, please try again later!</source>
        <translation>ログの書き出しに失敗しました。後でもう一度お試しください！</translation>
    </message>
    <message>
        <source>Software upgrade info</source>
        <translation>ソフトウェア更新情報</translation>
    </message>
    <message>
        <source>New software is available: </source>
        <translation>新しいソフトウェアがあります：</translation>
    </message>
    <message>
        <source>!</source>
        <translation>！</translation>
    </message>
    <message>
        <source>Choose Storage Path</source>
        <translation>保存先を選択</translation>
    </message>
    <message>
        <source>Downloading Software</source>
        <translation>ソフトウェアをダウンロード中</translation>
    </message>
    <message>
        <source>The new software was saved as %1 but could not be opened. Please open it yourself.</source>
        <translation>新しいソフトウェアを %1 に保存しましたが、開けませんでした。手動で開いてください。</translation>
    </message>
</context>
<context>
    <name>MsgInfoUi</name>
    <message>
        <source>Message</source>
        <translation>メッセージ</translation>
    </message>
    <message>
        <source>No</source>
        <translation>いいえ</translation>
    </message>
    <message>
        <source>Yes</source>
        <translation>はい</translation>
    </message>
</context>
<context>
    <name>zava::pc::UvcDevice</name>
    <message>
        <source>Cannot get latest firmware info from server!</source>
        <translation>サーバーから最新のファームウェア情報を取得できません！</translation>
    </message>
    <message>
        <source>New firmware is available: </source>
        <translation>新しいファームウェアがあります：</translation>
    </message>
    <message>
        <source>!</source>
        <translation>！</translation>
    </message>
    <message>
        <source>Current firmware is up to date!</source>
        <translation>ファームウェアは最新です！</translation>
    </message>
</context>
<context>
    <name>zava::pc::UvcPatchUpgrade</name>
    <message>
        <source>Warning:
Do not disconnect the device during upgrade, otherwise the device will crash!
</source>
        <translation>警告：
更新中はデバイスを取り外さないでください。デバイスが故障するおそれがあります！
</translation>
    </message>
    <message>
        <source>Warning: Please close any other programs that might use device!</source>
        <translation>警告：デバイスを使用している可能性のある他のプログラムを閉じてください！</translation>
    </message>
    <message>
        <source>Upgrade failed, please try again later.</source>
        <translation>更新に失敗しました。後で再試行してください。</translation>
    </message>
    <message>
        <source>Upgrade package is too old.</source>
        <translation>更新パッケージが古すぎます。</translation>
    </message>
    <message>
        <source>Upgrade successfully!</source>
        <translation>更新に成功しました！</translation>
    </message>
</context>
</TS>
