// The host program's console texts, as Big5 (code page 950) bytes. Each byte of a
// Chinese character is written as an escape: the trail byte of 功 is 0x5C,
// which must stay part of the character and never start an escape.
#pragma once

namespace ServerText {

// Failed Creating the IDirectPlay8Peer Object:  0x%X\n
inline constexpr char creationFailed[] = "Failed Creating the IDirectPlay8Peer Object:  0x%X\n";
// Failed Initializing DirectPlay:  0x%X\n
inline constexpr char initializeFailed[] = "Failed Initializing DirectPlay:  0x%X\n";
// Failed validating CLSID_DP8SP_TCPIP
inline constexpr char noTcpIpProvider[] = "Failed validating CLSID_DP8SP_TCPIP";
// 列舉協定失敗:  0x%x\n
inline constexpr char providerFirstCallFailed[] = "\xA6\x43\xC1\x7C\xA8\xF3\xA9\x77\xA5\xA2\xB1\xD1:  0x%x\n";
// 列舉協定失敗:  0x%x\n
inline constexpr char providerSecondCallFailed[] = "\xA6\x43\xC1\x7C\xA8\xF3\xA9\x77\xA5\xA2\xB1\xD1:  0x%x\n";
// IDirectPlay8Address物件建立失敗:  0x%X\n
inline constexpr char addressCreationFailed[] = "IDirectPlay8Address\xAA\xAB\xA5\xF3\xAB\xD8\xA5\xDF\xA5\xA2\xB1\xD1:  0x%X\n";
// 設定裝置位址失敗:  0x%X\n
inline constexpr char setSpFailed[] = "\xB3\x5D\xA9\x77\xB8\xCB\xB8\x6D\xA6\xEC\xA7\x7D\xA5\xA2\xB1\xD1:  0x%X\n";
// 請選擇項目.\n1.  離開\n2.  傳送訊息\n
inline constexpr char menu[] = "\xBD\xD0\xBF\xEF\xBE\xDC\xB6\xB5\xA5\xD8.\n1.  \xC2\xF7\xB6\x7D\n2.  \xB6\xC7\xB0\x65\xB0\x54\xAE\xA7\n";
// \n輸入字串.\n
inline constexpr char sendPrompt[] = "\n\xBF\xE9\xA4\x4A\xA6\x72\xA6\xEA.\n";
// 送出資料失敗:  0x%x\n
inline constexpr char sendFailed[] = "\xB0\x65\xA5\x58\xB8\xEA\xAE\xC6\xA5\xA2\xB1\xD1:  0x%x\n";
// \n接收到的訊息為:  %S\n
inline constexpr char receivedWord[] = "\n\xB1\xB5\xA6\xAC\xA8\xEC\xAA\xBA\xB0\x54\xAE\xA7\xAC\xB0:  %S\n";
// 初始化DirectPlay失敗:  0x%X\n
inline constexpr char initObjectFailed[] = "\xAA\xEC\xA9\x6C\xA4\xC6" "DirectPlay\xA5\xA2\xB1\xD1:  0x%X\n";
// 建立位址失敗:  0x%X\n
inline constexpr char deviceAddressFailed[] = "\xAB\xD8\xA5\xDF\xA6\xEC\xA7\x7D\xA5\xA2\xB1\xD1:  0x%X\n";
// 建立本機失敗:  0x%X\n
inline constexpr char hostSessionFailed[] = "\xAB\xD8\xA5\xDF\xA5\xBB\xBE\xF7\xA5\xA2\xB1\xD1:  0x%X\n";
// Failed Hosting:  0x%X\n
inline constexpr char setServerInfoFailed[] = "Failed Hosting:  0x%X\n";
// \n請輸入本機名稱.\n
inline constexpr char sessionNamePrompt[] = "\n\xBD\xD0\xBF\xE9\xA4\x4A\xA5\xBB\xBE\xF7\xA6\x57\xBA\xD9.\n";
// 本機名稱失效:  0x%X\n
inline constexpr char hostFailed[] = "\xA5\xBB\xBE\xF7\xA6\x57\xBA\xD9\xA5\xA2\xAE\xC4:  0x%X\n";
// 本機等待中...\n
inline constexpr char hostWaiting[] = "\xA5\xBB\xBE\xF7\xB5\xA5\xAB\xDD\xA4\xA4...\n";

}  // namespace ServerText
