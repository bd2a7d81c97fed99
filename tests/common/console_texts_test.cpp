// Every console text decodes from code page 950 to exactly the Chinese (or
// English) text it stands for, and no byte is lost to an escape.
#include "client_texts.h"
#include "server_texts.h"

#include <chat/shared_texts.h>

#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

namespace {

// Converts the whole text in one iconv call and adds a test failure if that cannot be done. It
// then returns an empty string, so the caller's comparison fails as well and the loop over the
// table goes on.
std::string DecodeCp950(const char* big5)
{
    // iconv_open takes the target encoding first and the source second.
    iconv_t cd = iconv_open("UTF-8", "CP950");
    // Failure is reported as -1 cast to the handle type, not as null.
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        ADD_FAILURE() << "iconv has no CP950 table";
        return {};
    }
    // iconv wants a pointer to non-const bytes, so it works on a copy of the literal.
    std::string in(big5);
    // Four bytes out for each byte in is more than UTF-8 needs here: a two-byte character such as
    // A5 5C becomes three bytes. The call therefore cannot stop for lack of room.
    std::string out(in.size() * 4 + 4, '\0');
    char* inp = in.data();
    char* outp = out.data();
    size_t inleft = in.size();
    size_t outleft = out.size();
    // The call moves both pointers forward and counts both remainders down; the checks below read
    // what it left in them.
    const size_t rc = iconv(cd, &inp, &inleft, &outp, &outleft);
    // Closed before the result is looked at, so that the error path frees the handle too.
    iconv_close(cd);
    // An invalid byte or a character cut off at the end gives -1.
    if (rc == static_cast<size_t>(-1) || inleft != 0) {
        // On an error inp stays at the start of the sequence that did not convert, so the
        // difference is its offset in the text.
        ADD_FAILURE() << "not valid CP950 at byte " << (inp - in.data());
        return {};
    }
    // The bytes still free at the end are padding; without the cut the zeros would make every
    // comparison fail.
    out.resize(out.size() - outleft);
    return out;
}

// One constant and its reading. The name is there for the failure message, since a mismatch alone
// would not say which constant it was.
struct TextCase {
    const char* name;
    // The bytes as the program holds them, ending at the first zero byte.
    const char* big5;
    // The expected reading in UTF-8. In C++20 a u8 literal is made of char8_t, so each row casts
    // it to const char* to compare it with the decoded string.
    const char* utf8;
};

// A constant is only checked if it has a row here. Placeholders, the case of %x and %X, double
// blanks and line feeds are compared too, so a change to a text's format needs the same change in
// its row. Constants with equal readings, such as the server's two provider texts, keep a row each
// because either could change alone.
const TextCase textCases[] = {
    {"SharedText::sendMessageFailed", SharedText::sendMessageFailed, reinterpret_cast<const char*>(u8"傳送訊息失敗:  0x%X\n")},
    {"ServerText::creationFailed", ServerText::creationFailed, reinterpret_cast<const char*>(u8"Failed Creating the IDirectPlay8Peer Object:  0x%X\n")},
    {"ServerText::initializeFailed", ServerText::initializeFailed, reinterpret_cast<const char*>(u8"Failed Initializing DirectPlay:  0x%X\n")},
    {"ServerText::noTcpIpProvider", ServerText::noTcpIpProvider, reinterpret_cast<const char*>(u8"Failed validating CLSID_DP8SP_TCPIP")},
    {"ServerText::providerFirstCallFailed", ServerText::providerFirstCallFailed, reinterpret_cast<const char*>(u8"列舉協定失敗:  0x%x\n")},
    {"ServerText::providerSecondCallFailed", ServerText::providerSecondCallFailed, reinterpret_cast<const char*>(u8"列舉協定失敗:  0x%x\n")},
    {"ServerText::addressCreationFailed", ServerText::addressCreationFailed, reinterpret_cast<const char*>(u8"IDirectPlay8Address物件建立失敗:  0x%X\n")},
    {"ServerText::setSpFailed", ServerText::setSpFailed, reinterpret_cast<const char*>(u8"設定裝置位址失敗:  0x%X\n")},
    {"ServerText::menu", ServerText::menu, reinterpret_cast<const char*>(u8"請選擇項目.\n1.  離開\n2.  傳送訊息\n")},
    {"ServerText::sendPrompt", ServerText::sendPrompt, reinterpret_cast<const char*>(u8"\n輸入字串.\n")},
    {"ServerText::sendFailed", ServerText::sendFailed, reinterpret_cast<const char*>(u8"送出資料失敗:  0x%x\n")},
    {"ServerText::receivedWord", ServerText::receivedWord, reinterpret_cast<const char*>(u8"\n接收到的訊息為:  %S\n")},
    {"ServerText::initObjectFailed", ServerText::initObjectFailed, reinterpret_cast<const char*>(u8"初始化DirectPlay失敗:  0x%X\n")},
    {"ServerText::deviceAddressFailed", ServerText::deviceAddressFailed, reinterpret_cast<const char*>(u8"建立位址失敗:  0x%X\n")},
    {"ServerText::hostSessionFailed", ServerText::hostSessionFailed, reinterpret_cast<const char*>(u8"建立本機失敗:  0x%X\n")},
    {"ServerText::setServerInfoFailed", ServerText::setServerInfoFailed, reinterpret_cast<const char*>(u8"Failed Hosting:  0x%X\n")},
    {"ServerText::sessionNamePrompt", ServerText::sessionNamePrompt, reinterpret_cast<const char*>(u8"\n請輸入本機名稱.\n")},
    {"ServerText::hostFailed", ServerText::hostFailed, reinterpret_cast<const char*>(u8"本機名稱失效:  0x%X\n")},
    {"ServerText::hostWaiting", ServerText::hostWaiting, reinterpret_cast<const char*>(u8"本機等待中...\n")},
    {"ClientText::creationFailed", ClientText::creationFailed, reinterpret_cast<const char*>(u8"建立 IDirectPlay8Client 物件失敗:  0x%X\n")},
    {"ClientText::initializeFailed", ClientText::initializeFailed, reinterpret_cast<const char*>(u8"初始化DirectPlay失敗:  0x%X\n")},
    {"ClientText::noTcpIpProvider", ClientText::noTcpIpProvider, reinterpret_cast<const char*>(u8"建立 TCPIP 失敗")},
    {"ClientText::providerFirstCallFailed", ClientText::providerFirstCallFailed, reinterpret_cast<const char*>(u8"列舉伺服器失敗:  0x%x\n")},
    {"ClientText::providerSecondCallFailed", ClientText::providerSecondCallFailed, reinterpret_cast<const char*>(u8"列舉TCP/IP失敗:  0x%x\n")},
    {"ClientText::addressCreationFailed", ClientText::addressCreationFailed, reinterpret_cast<const char*>(u8"建立 IDirectPlay8Address 物件失敗:  0x%X\n")},
    {"ClientText::setSpFailed", ClientText::setSpFailed, reinterpret_cast<const char*>(u8"列舉TCP/IP失敗:  0x%X\n")},
    {"ClientText::menu", ClientText::menu, reinterpret_cast<const char*>(u8"請選擇功能表.\n1.  離開\n2.  傳送訊息\n")},
    {"ClientText::sendPrompt", ClientText::sendPrompt, reinterpret_cast<const char*>(u8"\n請輸入字串.\n")},
    {"ClientText::sendFailed", ClientText::sendFailed, reinterpret_cast<const char*>(u8"傳送字串失敗:  0x%x\n")},
    {"ClientText::receivedWord", ClientText::receivedWord, reinterpret_cast<const char*>(u8"\n接收到的訊息:  %S\n")},
    {"ClientText::initObjectFailed", ClientText::initObjectFailed, reinterpret_cast<const char*>(u8"DirectPlay初始化失敗:  0x%X\n")},
    {"ClientText::deviceAddressFailed", ClientText::deviceAddressFailed, reinterpret_cast<const char*>(u8"建立裝置位址失敗:  0x%X\n")},
    {"ClientText::enumerateHostsFailed", ClientText::enumerateHostsFailed, reinterpret_cast<const char*>(u8"列舉本機失敗:  0x%X\n")},
    {"ClientText::connectToHostFailed", ClientText::connectToHostFailed, reinterpret_cast<const char*>(u8"建立連線失敗:  0x%X\n")},
    {"ClientText::connected", ClientText::connected, reinterpret_cast<const char*>(u8"\n建立連線成功.\n")},
    {"ClientText::hostAddressPrompt", ClientText::hostAddressPrompt, reinterpret_cast<const char*>(u8"\n輸入遠端主機位址:\n")},
    {"ClientText::hostAddressFailed", ClientText::hostAddressFailed, reinterpret_cast<const char*>(u8"建立遠端主機失敗:  0x%X\n")},
    {"ClientText::enumHostsFailed", ClientText::enumHostsFailed, reinterpret_cast<const char*>(u8"列舉伺服器失敗:  0x%X\n")},
    {"ClientText::remoteAddressCreationFailed", ClientText::remoteAddressCreationFailed, reinterpret_cast<const char*>(u8"建立 IDirectPlay8Address 物件失敗:  0x%X\n")},
    {"ClientText::remoteSetSpFailed", ClientText::remoteSetSpFailed, reinterpret_cast<const char*>(u8"設定TCP/IP失敗:  0x%X\n")},
    {"ClientText::remoteHostnameFailed", ClientText::remoteHostnameFailed, reinterpret_cast<const char*>(u8"設定本機資訊失敗:  0x%X\n")},
    {"ClientText::sessionEnded", ClientText::sessionEnded, reinterpret_cast<const char*>(u8"\n伺服器離連了!\n")},
    {"ClientText::noHostFound", ClientText::noHostFound, reinterpret_cast<const char*>(u8"本機位址失敗:  0x%x\n")},
    {"ClientText::connectFailed", ClientText::connectFailed, reinterpret_cast<const char*>(u8"連線失敗:  0x%x\n")},
};

TEST(ConsoleTexts, DecodeFromCodePage950ToTheirReadableText)
{
    // EXPECT lets the loop go on after a mismatch, so one run names every text that is wrong.
    for (const TextCase& text : textCases) {
        EXPECT_EQ(DecodeCp950(text.big5), text.utf8) << text.name;
    }
}

// The table compares whole readings; this test looks at the raw bytes around 0x5C, which is also
// the ASCII backslash.
TEST(ConsoleTexts, TheTrailByteOfGongStaysInsideTheCharacter)
{
    // 功 is A5 5C; a stray escape would have eaten the 0x5C or what follows.
    EXPECT_NE(std::string(ClientText::menu).find("\xA5\x5C\xAF\xE0"), std::string::npos);
    // The last four bytes are the character's two, the full stop and the line feed. Had 0x5C been
    // lost, the four would begin one byte earlier in the text and not match.
    EXPECT_EQ(std::string(ClientText::connected).substr(std::string(ClientText::connected).size() - 4),
              std::string("\xA5\x5C.\n"));
}

}  // namespace
