// Keeps what is typed while the launcher starts its program under luit,
// which empties its terminal's input as it starts (it sets its raw mode
// with TCSAFLUSH):
//
//   typeahead take             on the user's terminal, just before luit:
//                              prints what is typed ahead, in hex
//   typeahead give PROGRAM     as luit's child, with that hex in
//                              DP8CHAT_TYPEAHEAD: puts it into luit's
//                              terminal as if typed, in Big5, then runs
//                              PROGRAM in its place, without the variable
//
// The text goes through the environment, which only its user may read, not
// through luit's arguments, which anyone's ps shows as long as luit runs.
//
// What goes across is text, tabs, line ends and Ctrl+D; other control
// bytes (which the terminal would act on again) are left out. Putting input
// into a terminal needs TIOCSTI, which a kernel may refuse (Linux 6.2 and
// later with dev.tty.legacy_tiocsti=0): the text is then lost, and said so.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <iconv.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Stands for Ctrl+D between take and give; control bytes are left out, so
// it stands for nothing else.
constexpr char endOfFile = 0x04;

constexpr char typedVariable[] = "DP8CHAT_TYPEAHEAD";

bool Kept(unsigned char c)
{
    return c == '\n' || c == '\t' || (c >= 0x20 && c != 0x7F);
}

void Keep(std::string& typed, std::string_view bytes)
{
    for (char c : bytes) {
        if (Kept(static_cast<unsigned char>(c))) {
            typed += c;
        }
    }
}

bool Ready()
{
    pollfd in = {STDIN_FILENO, POLLIN, 0};
    return poll(&in, 1, 0) == 1 && (in.revents & POLLIN) != 0;
}

int Take()
{
    termios mode{};
    if (tcgetattr(STDIN_FILENO, &mode) != 0 || (mode.c_lflag & ICANON) == 0) {
        return 0;
    }
    std::string typed;
    char bytes[4096];
    // The lines the kernel has ready, one read each: a line without its
    // line feed, or none at all, was ended by Ctrl+D.
    while (Ready()) {
        const ssize_t got = read(STDIN_FILENO, bytes, sizeof bytes);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            break;
        }
        Keep(typed, {bytes, static_cast<std::size_t>(got)});
        if (got == 0 || bytes[got - 1] != '\n') {
            typed += endOfFile;
        }
        if (got == 0) {
            break;
        }
    }
    // The line being typed, which only a read outside canonical mode gets.
    termios now = mode;
    now.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    now.c_cc[VMIN] = 0;
    now.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &now) == 0) {
        for (;;) {
            const ssize_t got = read(STDIN_FILENO, bytes, sizeof bytes);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                break;
            }
            Keep(typed, {bytes, static_cast<std::size_t>(got)});
        }
        tcsetattr(STDIN_FILENO, TCSANOW, &mode);
    }
    for (unsigned char c : typed) {
        std::printf("%02x", c);
    }
    return 0;
}

std::string FromHex(std::string_view hex)
{
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        unsigned value = 0;
        if (std::sscanf(std::string(hex.substr(i, 2)).c_str(), "%2x", &value) != 1) {
            break;
        }
        bytes += static_cast<char>(value);
    }
    return bytes;
}

// As luit turns typed UTF-8 into Big5; what Big5 has no character for is
// left out.
std::string ToBig5(const std::string& utf8)
{
    iconv_t convert = iconv_open("BIG5", "UTF-8");
    if (convert == reinterpret_cast<iconv_t>(-1)) {
        return {};
    }
    std::string big5(utf8.size() * 2, '\0');
    char* in = const_cast<char*>(utf8.data());
    std::size_t inLeft = utf8.size();
    char* out = big5.data();
    std::size_t outLeft = big5.size();
    while (inLeft > 0) {
        if (iconv(convert, &in, &inLeft, &out, &outLeft) != static_cast<std::size_t>(-1)) {
            break;
        }
        if (errno == E2BIG) {
            break;
        }
        ++in;  // not UTF-8, or not in Big5
        --inLeft;
    }
    iconv_close(convert);
    big5.resize(big5.size() - outLeft);
    return big5;
}

void Give(const std::string& typed)
{
    termios mode{};
    if (typed.empty() || tcgetattr(STDIN_FILENO, &mode) != 0) {
        return;
    }
    // Shown already, by the terminal it was typed at.
    termios quiet = mode;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    for (char c : typed) {
        char put = c == endOfFile ? static_cast<char>(mode.c_cc[VEOF]) : c;
        if (ioctl(STDIN_FILENO, TIOCSTI, &put) != 0) {
            std::fprintf(stderr,
                "typeahead: what was typed before the program started is lost: this system does not let it be "
                "put back (TIOCSTI: %s)\n",
                std::strerror(errno));
            break;
        }
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &mode);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::string_view(argv[1]) == "take") {
        return Take();
    }
    if (argc == 3 && std::string_view(argv[1]) == "give") {
        const char* hex = std::getenv(typedVariable);
        const std::string typed = hex != nullptr ? FromHex(hex) : std::string();
        unsetenv(typedVariable);
        Give(ToBig5(typed));
        execl(argv[2], argv[2], static_cast<char*>(nullptr));
        std::fprintf(stderr, "typeahead: %s: %s\n", argv[2], std::strerror(errno));
        return 127;
    }
    std::fprintf(stderr, "usage: typeahead take | typeahead give PROGRAM\n");
    return 2;
}
