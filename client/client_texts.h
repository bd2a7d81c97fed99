// The joining program's console texts, as Big5 (code page 950) bytes. Each byte of a
// Chinese character is written as an escape: the trail byte of 功 is 0x5C,
// which must stay part of the character and never start an escape.
#pragma once

namespace ClientText {

// 建立 IDirectPlay8Client 物件失敗:  0x%X\n
inline constexpr char creationFailed[] = "\xAB\xD8\xA5\xDF IDirectPlay8Client \xAA\xAB\xA5\xF3\xA5\xA2\xB1\xD1:  0x%X\n";
// 初始化DirectPlay失敗:  0x%X\n
inline constexpr char initializeFailed[] = "\xAA\xEC\xA9\x6C\xA4\xC6" "DirectPlay\xA5\xA2\xB1\xD1:  0x%X\n";
// 建立 TCPIP 失敗
inline constexpr char noTcpIpProvider[] = "\xAB\xD8\xA5\xDF TCPIP \xA5\xA2\xB1\xD1";
// 列舉伺服器失敗:  0x%x\n
inline constexpr char providerFirstCallFailed[] = "\xA6\x43\xC1\x7C\xA6\xF8\xAA\x41\xBE\xB9\xA5\xA2\xB1\xD1:  0x%x\n";
// 列舉TCP/IP失敗:  0x%x\n
inline constexpr char providerSecondCallFailed[] = "\xA6\x43\xC1\x7CTCP/IP\xA5\xA2\xB1\xD1:  0x%x\n";
// 建立 IDirectPlay8Address 物件失敗:  0x%X\n
inline constexpr char addressCreationFailed[] = "\xAB\xD8\xA5\xDF IDirectPlay8Address \xAA\xAB\xA5\xF3\xA5\xA2\xB1\xD1:  0x%X\n";
// 列舉TCP/IP失敗:  0x%X\n
inline constexpr char setSpFailed[] = "\xA6\x43\xC1\x7CTCP/IP\xA5\xA2\xB1\xD1:  0x%X\n";
// 請選擇功能表.\n1.  離開\n2.  傳送訊息\n
inline constexpr char menu[] = "\xBD\xD0\xBF\xEF\xBE\xDC\xA5\x5C\xAF\xE0\xAA\xED.\n1.  \xC2\xF7\xB6\x7D\n2.  \xB6\xC7\xB0\x65\xB0\x54\xAE\xA7\n";
// \n請輸入字串.\n
inline constexpr char sendPrompt[] = "\n\xBD\xD0\xBF\xE9\xA4\x4A\xA6\x72\xA6\xEA.\n";
// 傳送字串失敗:  0x%x\n
inline constexpr char sendFailed[] = "\xB6\xC7\xB0\x65\xA6\x72\xA6\xEA\xA5\xA2\xB1\xD1:  0x%x\n";
// \n接收到的訊息:  %S\n
inline constexpr char receivedWord[] = "\n\xB1\xB5\xA6\xAC\xA8\xEC\xAA\xBA\xB0\x54\xAE\xA7:  %S\n";
// DirectPlay初始化失敗:  0x%X\n
inline constexpr char initObjectFailed[] = "DirectPlay\xAA\xEC\xA9\x6C\xA4\xC6\xA5\xA2\xB1\xD1:  0x%X\n";
// 建立裝置位址失敗:  0x%X\n
inline constexpr char deviceAddressFailed[] = "\xAB\xD8\xA5\xDF\xB8\xCB\xB8\x6D\xA6\xEC\xA7\x7D\xA5\xA2\xB1\xD1:  0x%X\n";
// 列舉本機失敗:  0x%X\n
inline constexpr char enumerateHostsFailed[] = "\xA6\x43\xC1\x7C\xA5\xBB\xBE\xF7\xA5\xA2\xB1\xD1:  0x%X\n";
// 建立連線失敗:  0x%X\n
inline constexpr char connectToHostFailed[] = "\xAB\xD8\xA5\xDF\xB3\x73\xBD\x75\xA5\xA2\xB1\xD1:  0x%X\n";
// \n建立連線成功.\n
inline constexpr char connected[] = "\n\xAB\xD8\xA5\xDF\xB3\x73\xBD\x75\xA6\xA8\xA5\x5C.\n";
// \n輸入遠端主機位址:\n
inline constexpr char hostAddressPrompt[] = "\n\xBF\xE9\xA4\x4A\xBB\xB7\xBA\xDD\xA5\x44\xBE\xF7\xA6\xEC\xA7\x7D:\n";
// 建立遠端主機失敗:  0x%X\n
inline constexpr char hostAddressFailed[] = "\xAB\xD8\xA5\xDF\xBB\xB7\xBA\xDD\xA5\x44\xBE\xF7\xA5\xA2\xB1\xD1:  0x%X\n";
// 列舉伺服器失敗:  0x%X\n
inline constexpr char enumHostsFailed[] = "\xA6\x43\xC1\x7C\xA6\xF8\xAA\x41\xBE\xB9\xA5\xA2\xB1\xD1:  0x%X\n";
// 建立 IDirectPlay8Address 物件失敗:  0x%X\n
inline constexpr char remoteAddressCreationFailed[] = "\xAB\xD8\xA5\xDF IDirectPlay8Address \xAA\xAB\xA5\xF3\xA5\xA2\xB1\xD1:  0x%X\n";
// 設定TCP/IP失敗:  0x%X\n
inline constexpr char remoteSetSpFailed[] = "\xB3\x5D\xA9\x77TCP/IP\xA5\xA2\xB1\xD1:  0x%X\n";
// 設定本機資訊失敗:  0x%X\n
inline constexpr char remoteHostnameFailed[] = "\xB3\x5D\xA9\x77\xA5\xBB\xBE\xF7\xB8\xEA\xB0\x54\xA5\xA2\xB1\xD1:  0x%X\n";
// \n伺服器離連了!\n
inline constexpr char sessionEnded[] = "\n\xA6\xF8\xAA\x41\xBE\xB9\xC2\xF7\xB3\x73\xA4\x46!\n";
// 本機位址失敗:  0x%x\n
inline constexpr char noHostFound[] = "\xA5\xBB\xBE\xF7\xA6\xEC\xA7\x7D\xA5\xA2\xB1\xD1:  0x%x\n";
// 連線失敗:  0x%x\n
inline constexpr char connectFailed[] = "\xB3\x73\xBD\x75\xA5\xA2\xB1\xD1:  0x%x\n";

}  // namespace ClientText
