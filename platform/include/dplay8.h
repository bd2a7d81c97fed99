// DirectPlay 8: the server and client objects, their structures, messages,
// flags and result codes. Only what this product uses is declared; anything
// else a caller asks of the objects is refused with a result code.
#pragma once

#include <dpaddr.h>
#include <objbase.h>

// {63360CB5-5D0D-4DE7-8EE7-D7EA3762B721}
inline constexpr CLSID CLSID_DirectPlay8Server = {0x63360CB5, 0x5D0D, 0x4DE7, {0x8E, 0xE7, 0xD7, 0xEA, 0x37, 0x62, 0xB7, 0x21}};
// {5ED94A42-CDAA-4455-870B-F381AD126DAA}
inline constexpr IID IID_IDirectPlay8Server = {0x5ED94A42, 0xCDAA, 0x4455, {0x87, 0x0B, 0xF3, 0x81, 0xAD, 0x12, 0x6D, 0xAA}};
// {E7E0C09A-E66D-40C3-979F-A3C8346D29C0}
inline constexpr CLSID CLSID_DirectPlay8Client = {0xE7E0C09A, 0xE66D, 0x40C3, {0x97, 0x9F, 0xA3, 0xC8, 0x34, 0x6D, 0x29, 0xC0}};
// {819575DD-2B65-488B-A95D-B4FCED1272A9}
inline constexpr IID IID_IDirectPlay8Client = {0x819575DD, 0x2B65, 0x488B, {0xA9, 0x5D, 0xB4, 0xFC, 0xED, 0x12, 0x72, 0xA9}};

using DPNID = DWORD;
using DPNHANDLE = DWORD;
using PDPNHANDLE = DPNHANDLE*;

// Zero means every player, so a DPNID left at zero and passed to SendTo addresses everybody, not
// nobody.
inline constexpr DPNID DPNID_ALL_PLAYERS_GROUP = 0;

using PFNDPNMESSAGEHANDLER = HRESULT (*)(PVOID pvUserContext, DWORD dwMessageType, PVOID pMessage);

// Result codes.

constexpr HRESULT MAKE_DPNHRESULT(unsigned code) { return MAKE_HRESULT(1, 0x015, code + 0x8000); }

inline constexpr HRESULT DPN_OK = S_OK;
// This and the next four reuse the COM codes, so a switch cannot list both spellings:
// DPNERR_GENERIC and E_FAIL are one value and would be duplicate labels.
inline constexpr HRESULT DPNERR_GENERIC = E_FAIL;
inline constexpr HRESULT DPNERR_INVALIDPARAM = E_INVALIDARG;
inline constexpr HRESULT DPNERR_INVALIDPOINTER = E_POINTER;
inline constexpr HRESULT DPNERR_OUTOFMEMORY = E_OUTOFMEMORY;
inline constexpr HRESULT DPNERR_UNSUPPORTED = E_NOTIMPL;
// From here on the codes come from MAKE_DPNHRESULT: 0x030 becomes 0x8030, and with severity 1 and
// facility 0x015 the result is 0x80158030. The top bit makes each one negative as an HRESULT,
// which is what FAILED tests.
inline constexpr HRESULT DPNERR_ABORTED = MAKE_DPNHRESULT(0x030);
inline constexpr HRESULT DPNERR_ADDRESSING = MAKE_DPNHRESULT(0x040);
inline constexpr HRESULT DPNERR_ALREADYCLOSING = MAKE_DPNHRESULT(0x050);
inline constexpr HRESULT DPNERR_ALREADYCONNECTED = MAKE_DPNHRESULT(0x060);
inline constexpr HRESULT DPNERR_ALREADYINITIALIZED = MAKE_DPNHRESULT(0x080);
inline constexpr HRESULT DPNERR_BUFFERTOOSMALL = MAKE_DPNHRESULT(0x100);
inline constexpr HRESULT DPNERR_CONNECTING = MAKE_DPNHRESULT(0x150);
inline constexpr HRESULT DPNERR_CONNECTIONLOST = MAKE_DPNHRESULT(0x160);
inline constexpr HRESULT DPNERR_DOESNOTEXIST = MAKE_DPNHRESULT(0x180);
inline constexpr HRESULT DPNERR_HOSTING = MAKE_DPNHRESULT(0x250);
inline constexpr HRESULT DPNERR_HOSTREJECTEDCONNECTION = MAKE_DPNHRESULT(0x260);
inline constexpr HRESULT DPNERR_HOSTTERMINATEDSESSION = MAKE_DPNHRESULT(0x270);
inline constexpr HRESULT DPNERR_INCOMPLETEADDRESS = MAKE_DPNHRESULT(0x280);
inline constexpr HRESULT DPNERR_INVALIDAPPLICATION = MAKE_DPNHRESULT(0x300);
inline constexpr HRESULT DPNERR_INVALIDDEVICEADDRESS = MAKE_DPNHRESULT(0x320);
inline constexpr HRESULT DPNERR_INVALIDFLAGS = MAKE_DPNHRESULT(0x340);
inline constexpr HRESULT DPNERR_INVALIDHOSTADDRESS = MAKE_DPNHRESULT(0x370);
inline constexpr HRESULT DPNERR_INVALIDINSTANCE = MAKE_DPNHRESULT(0x380);
inline constexpr HRESULT DPNERR_INVALIDINTERFACE = MAKE_DPNHRESULT(0x390);
inline constexpr HRESULT DPNERR_INVALIDPASSWORD = MAKE_DPNHRESULT(0x410);
inline constexpr HRESULT DPNERR_INVALIDPLAYER = MAKE_DPNHRESULT(0x420);
inline constexpr HRESULT DPNERR_INVALIDSTRING = MAKE_DPNHRESULT(0x440);
inline constexpr HRESULT DPNERR_INVALIDURL = MAKE_DPNHRESULT(0x450);
inline constexpr HRESULT DPNERR_INVALIDVERSION = MAKE_DPNHRESULT(0x460);
inline constexpr HRESULT DPNERR_NOCONNECTION = MAKE_DPNHRESULT(0x480);
inline constexpr HRESULT DPNERR_NORESPONSE = MAKE_DPNHRESULT(0x510);
inline constexpr HRESULT DPNERR_NOTALLOWED = MAKE_DPNHRESULT(0x520);
inline constexpr HRESULT DPNERR_NOTHOST = MAKE_DPNHRESULT(0x530);
inline constexpr HRESULT DPNERR_SENDTOOLARGE = MAKE_DPNHRESULT(0x600);
inline constexpr HRESULT DPNERR_SESSIONFULL = MAKE_DPNHRESULT(0x610);
inline constexpr HRESULT DPNERR_TIMEDOUT = MAKE_DPNHRESULT(0x630);
inline constexpr HRESULT DPNERR_UNINITIALIZED = MAKE_DPNHRESULT(0x640);
inline constexpr HRESULT DPNERR_USERCANCEL = MAKE_DPNHRESULT(0x650);
// This platform's own: every port of the host's range is taken.
inline constexpr HRESULT DPNERR_NOFREEPORT = MAKE_DPNHRESULT(0x7F0);

// Flags.

enum : DWORD {
    // Separate bits, joined with | in DPN_APPLICATION_DESC::dwFlags: a client/server session with
    // a password has 0x0081.
    DPNSESSION_CLIENT_SERVER = 0x0001,
    DPNSESSION_REQUIREPASSWORD = 0x0080,
};

enum : DWORD {
    // Goes into DPN_PLAYER_INFO::dwInfoFlags to say which members count; name and data together
    // are 0x0003.
    DPNINFO_NAME = 0x0001,
    DPNINFO_DATA = 0x0002,
};

enum : DWORD {
    DPNENUMSERVICEPROVIDERS_ALL = 0x0001,
};

enum : DWORD {
    // All three together are 0x80000028; the DWORD base keeps the top bit in an unsigned value.
    DPNSEND_GUARANTEED = 0x0008,
    DPNSEND_NOLOOPBACK = 0x0020,
    DPNSEND_SYNC = 0x80000000,
};

enum : DWORD {
    DPNENUMHOSTS_SYNC = 0x80000000,
};

enum : DWORD {
    DPNCONNECT_SYNC = 0x80000000,
};

enum : DWORD {
    DPNSETSERVERINFO_SYNC = 0x80000000,
};

enum : DWORD {
    // These are consecutive numbers, not bits: 0x0003 is also 0x0001 | 0x0002, so dwReason has to
    // be compared with ==, not tested with &.
    DPNDESTROYPLAYERREASON_NORMAL = 0x0001,
    DPNDESTROYPLAYERREASON_CONNECTIONLOST = 0x0002,
    DPNDESTROYPLAYERREASON_SESSIONTERMINATED = 0x0003,
    DPNDESTROYPLAYERREASON_HOSTDESTROYEDPLAYER = 0x0004,
};

// Structures.

struct DPN_APPLICATION_DESC {
    // By DirectPlay convention the caller puts the sizeof of the structure here before passing it.
    DWORD dwSize;
    DWORD dwFlags;
    GUID guidInstance;
    GUID guidApplication;
    DWORD dwMaxPlayers;
    DWORD dwCurrentPlayers;
    // Points to non-const units, so a u"" literal does not convert to it; the text needs a
    // writable array or a cast.
    WCHAR* pwszSessionName;
    WCHAR* pwszPassword;
    PVOID pvReservedData;
    DWORD dwReservedDataSize;
    PVOID pvApplicationReservedData;
    DWORD dwApplicationReservedDataSize;
};
using PDPN_APPLICATION_DESC = DPN_APPLICATION_DESC*;

struct DPN_PLAYER_INFO {
    DWORD dwSize;
    DWORD dwInfoFlags;
    PWSTR pwszName;
    PVOID pvData;
    DWORD dwDataSize;
    DWORD dwPlayerFlags;
};
using PDPN_PLAYER_INFO = DPN_PLAYER_INFO*;

struct DPN_BUFFER_DESC {
    // Counts bytes, not 16-bit units, and includes the closing zero unit if that is to be sent:
    // for a five-unit text MakeTextPayload gives 2 * 5 + 2 = 12.
    DWORD dwBufferSize;
    // A plain pointer: the descriptor does not own the bytes, so they must stay valid while it is
    // in use.
    BYTE* pBufferData;
};
using PDPN_BUFFER_DESC = DPN_BUFFER_DESC*;

struct DPN_SERVICE_PROVIDER_INFO {
    DWORD dwFlags;
    GUID guid;
    WCHAR* pwszName;
    PVOID pvReserved;
    DWORD dwReserved;
};
using PDPN_SERVICE_PROVIDER_INFO = DPN_SERVICE_PROVIDER_INFO*;

// Reserved parameters of Host and Connect; they must be null here.
struct DPN_SECURITY_DESC;
struct DPN_SECURITY_CREDENTIALS;
using PDPN_SECURITY_DESC = DPN_SECURITY_DESC*;
using PDPN_SECURITY_CREDENTIALS = DPN_SECURITY_CREDENTIALS*;

// Messages.

inline constexpr DWORD DPN_MSGID_OFFSET = 0xFFFF0000;
// The handler's dwMessageType tells which DPNMSG_ structure the untyped pMessage points to, so it
// is tested before the cast. This value is 0xFFFF0007 and goes with DPNMSG_CREATE_PLAYER.
inline constexpr DWORD DPN_MSGID_CREATE_PLAYER = DPN_MSGID_OFFSET | 0x0007;
inline constexpr DWORD DPN_MSGID_DESTROY_PLAYER = DPN_MSGID_OFFSET | 0x0009;
inline constexpr DWORD DPN_MSGID_ENUM_HOSTS_QUERY = DPN_MSGID_OFFSET | 0x000A;
inline constexpr DWORD DPN_MSGID_ENUM_HOSTS_RESPONSE = DPN_MSGID_OFFSET | 0x000B;
inline constexpr DWORD DPN_MSGID_INDICATE_CONNECT = DPN_MSGID_OFFSET | 0x000E;
inline constexpr DWORD DPN_MSGID_INDICATED_CONNECT_ABORTED = DPN_MSGID_OFFSET | 0x000F;
inline constexpr DWORD DPN_MSGID_RECEIVE = DPN_MSGID_OFFSET | 0x0011;
inline constexpr DWORD DPN_MSGID_TERMINATE_SESSION = DPN_MSGID_OFFSET | 0x0016;

struct DPNMSG_CREATE_PLAYER {
    DWORD dwSize;
    DPNID dpnidPlayer;
    PVOID pvPlayerContext;
};

// Ends what DPNMSG_CREATE_PLAYER began for the same dpnidPlayer, so a handler that allocated
// pvPlayerContext frees it here.
struct DPNMSG_DESTROY_PLAYER {
    DWORD dwSize;
    DPNID dpnidPlayer;
    PVOID pvPlayerContext;
    DWORD dwReason;
};

// Works both ways: the handler reads the received data and fills in the response fields, with
// dwResponseDataSize no greater than dwMaxResponseDataSize.
struct DPNMSG_ENUM_HOSTS_QUERY {
    DWORD dwSize;
    IDirectPlay8Address* pAddressSender;
    IDirectPlay8Address* pAddressDevice;
    PVOID pvReceivedData;
    DWORD dwReceivedDataSize;
    DWORD dwMaxResponseDataSize;
    // Read after the handler has returned, so it cannot point at one of the handler's local
    // variables.
    PVOID pvResponseData;
    DWORD dwResponseDataSize;
    PVOID pvResponseContext;
};

struct DPNMSG_ENUM_HOSTS_RESPONSE {
    DWORD dwSize;
    // A handler that keeps this address beyond its return, for a later Connect, must AddRef it and
    // Release it afterwards.
    IDirectPlay8Address* pAddressSender;
    IDirectPlay8Address* pAddressDevice;
    const DPN_APPLICATION_DESC* pApplicationDescription;
    PVOID pvResponseData;
    DWORD dwResponseDataSize;
    // The pvUserContext given to EnumHosts, not the one given to Initialize, which comes as the
    // handler's first argument.
    PVOID pvUserContext;
    DWORD dwRoundTripLatencyMS;
};

// The handler's return value is the answer: DPN_OK lets the player in, a failure code turns it
// away. There is no DPNID yet; that comes with DPNMSG_CREATE_PLAYER, so pvPlayerContext is what
// links the two messages.
struct DPNMSG_INDICATE_CONNECT {
    DWORD dwSize;
    PVOID pvUserConnectData;
    DWORD dwUserConnectDataSize;
    PVOID pvReplyData;
    DWORD dwReplyDataSize;
    PVOID pvReplyContext;
    PVOID pvPlayerContext;
    IDirectPlay8Address* pAddressPlayer;
    IDirectPlay8Address* pAddressDevice;
};

// Comes when a connection the handler accepted is lost before its player exists. No
// DPNMSG_DESTROY_PLAYER follows, so a context allocated in DPNMSG_INDICATE_CONNECT is released
// here.
struct DPNMSG_INDICATED_CONNECT_ABORTED {
    DWORD dwSize;
    PVOID pvPlayerContext;
};

struct DPNMSG_RECEIVE {
    DWORD dwSize;
    DPNID dpnidSender;
    PVOID pvPlayerContext;
    // Valid only until the handler returns: neither interface below has a call to give a buffer
    // back, so copy what is to be kept.
    BYTE* pReceiveData;
    DWORD dwReceiveDataSize;
    DPNHANDLE hBufferHandle;
};

struct DPNMSG_TERMINATE_SESSION {
    DWORD dwSize;
    // Tells why the session ended, for instance DPNERR_HOSTTERMINATEDSESSION as against
    // DPNERR_CONNECTIONLOST.
    HRESULT hResultCode;
    PVOID pvTerminateData;
    DWORD dwTerminateDataSize;
};

// Interfaces.

struct IDirectPlay8Server : IUnknown {
    // Comes before the other calls, since it supplies the handler that messages go to. They can
    // arrive on other threads, so state reached through pvUserContext needs locking.
    STDMETHOD(Initialize)(PVOID pvUserContext, PFNDPNMESSAGEHANDLER pfn, DWORD dwFlags) = 0;
    STDMETHOD(EnumServiceProviders)(const GUID* pguidServiceProvider, const GUID* pguidApplication,
                                    DPN_SERVICE_PROVIDER_INFO* pSPInfoBuffer, DWORD* pcbEnumData,
                                    DWORD* pcReturned, DWORD dwFlags) = 0;
    STDMETHOD(SetServerInfo)(const DPN_PLAYER_INFO* pdpnPlayerInfo, PVOID pvAsyncContext,
                             DPNHANDLE* phAsyncHandle, DWORD dwFlags) = 0;
    // cDeviceInfo counts the pointers in prgpDeviceInfo, not bytes. pvPlayerContext belongs to the
    // server's own player.
    STDMETHOD(Host)(const DPN_APPLICATION_DESC* pdnAppDesc, IDirectPlay8Address** prgpDeviceInfo,
                    DWORD cDeviceInfo, const DPN_SECURITY_DESC* pdnSecurity,
                    const DPN_SECURITY_CREDENTIALS* pdnCredentials, void* pvPlayerContext, DWORD dwFlags) = 0;
    STDMETHOD(SendTo)(DPNID dpnid, const DPN_BUFFER_DESC* prgBufferDesc, DWORD cBufferDesc, DWORD dwTimeOut,
                      void* pvAsyncContext, DPNHANDLE* phAsyncHandle, DWORD dwFlags) = 0;
    STDMETHOD(Close)(DWORD dwFlags) = 0;
};
using PDIRECTPLAY8SERVER = IDirectPlay8Server*;

// Send takes no DPNID, unlike the server's SendTo, as a client's only peer is the server.
// Declaration order is vtable order, so after a change here callers and implementers must be
// rebuilt together.
struct IDirectPlay8Client : IUnknown {
    STDMETHOD(Initialize)(PVOID pvUserContext, PFNDPNMESSAGEHANDLER pfn, DWORD dwFlags) = 0;
    STDMETHOD(EnumServiceProviders)(const GUID* pguidServiceProvider, const GUID* pguidApplication,
                                    DPN_SERVICE_PROVIDER_INFO* pSPInfoBuffer, DWORD* pcbEnumData,
                                    DWORD* pcReturned, DWORD dwFlags) = 0;
    STDMETHOD(EnumHosts)(PDPN_APPLICATION_DESC pApplicationDesc, IDirectPlay8Address* pAddrHost,
                         IDirectPlay8Address* pDeviceInfo, PVOID pUserEnumData, DWORD dwUserEnumDataSize,
                         DWORD dwEnumCount, DWORD dwRetryInterval, DWORD dwTimeOut, PVOID pvUserContext,
                         DPNHANDLE* pAsyncHandle, DWORD dwFlags) = 0;
    // pvUserConnectData reaches the server's handler in DPNMSG_INDICATE_CONNECT, before the player
    // exists.
    STDMETHOD(Connect)(const DPN_APPLICATION_DESC* pdnAppDesc, IDirectPlay8Address* pHostAddr,
                       IDirectPlay8Address* pDeviceInfo, const DPN_SECURITY_DESC* pdnSecurity,
                       const DPN_SECURITY_CREDENTIALS* pdnCredentials, const void* pvUserConnectData,
                       DWORD dwUserConnectDataSize, void* pvAsyncContext, DPNHANDLE* phAsyncHandle,
                       DWORD dwFlags) = 0;
    STDMETHOD(Send)(const DPN_BUFFER_DESC* prgBufferDesc, DWORD cBufferDesc, DWORD dwTimeOut,
                    void* pvAsyncContext, DPNHANDLE* phAsyncHandle, DWORD dwFlags) = 0;
    STDMETHOD(Close)(DWORD dwFlags) = 0;
};
using PDIRECTPLAY8CLIENT = IDirectPlay8Client*;
