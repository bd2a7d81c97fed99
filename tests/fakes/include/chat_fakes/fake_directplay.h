// Fake DirectPlay server, client and address objects, put in place of the
// real classes for the lifetime of a FakeWorld. Each fake records its calls
// with the arguments that matter and returns scripted results; reference
// counts are tracked per object and objects are kept until the world ends, so
// a leak or a Release too many shows instead of crashing.
#pragma once

#include <chat_fakes/event_log.h>

#include <com_class_override.h>
#include <dplay8.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace chat::fakes {

class FakeWorld;

// One result per call in order, then `otherwise` for every later call.
struct ResultSequence {
    ResultSequence(HRESULT always = S_OK) : otherwise(always) {}
    static ResultSequence First(std::initializer_list<HRESULT> firstResults, HRESULT then)
    {
        ResultSequence sequence(then);
        sequence.first = firstResults;
        return sequence;
    }
    HRESULT Next();

    std::deque<HRESULT> first;
    HRESULT otherwise;
};

// Reference counting shared by all fakes. The object is never deleted by its
// last Release; the world owns it.
class FakeObject {
public:
    virtual ~FakeObject() = default;
    const std::string& Name() const { return name_; }
    long References() const { return references_.load(); }
    bool ReleasedTooOften() const { return releasedTooOften_.load(); }

protected:
    explicit FakeObject(std::string name) : name_(std::move(name)) {}
    ULONG CountAddRef();
    ULONG CountRelease();
    void Log(std::string_view method) const { Events().Add(name_, method); }

private:
    std::string name_;
    std::atomic<long> references_{1};  // the one handed out at creation
    std::atomic<bool> releasedTooOften_{false};
};

// Address.

struct AddressScript {
    std::string name{};  // in the event log and for lookups
    HRESULT setSp = S_OK;
    HRESULT addComponent = S_OK;
    ResultSequence duplicate{};
    HRESULT copiesDuplicate = S_OK;  // what Duplicate gives on the copies this one makes
    // Time spent inside Duplicate, to widen the window between a host-list
    // lookup and its linking when answers arrive on several threads.
    std::chrono::milliseconds duplicateDelay{0};
};

struct AddComponentCall {
    std::u16string name;
    std::vector<BYTE> data;  // the dwDataSize bytes handed over
    DWORD type;
};

class FakeAddress final : public IDirectPlay8Address, public FakeObject {
public:
    FakeAddress(FakeWorld& world, AddressScript script, const FakeAddress* source);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return CountAddRef(); }
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE SetSP(const GUID* pguidSP) override;
    HRESULT STDMETHODCALLTYPE GetSP(GUID* pguidSP) override;
    HRESULT STDMETHODCALLTYPE AddComponent(const WCHAR* pwszName, const void* lpvData, DWORD dwDataSize,
                                           DWORD dwDataType) override;
    HRESULT STDMETHODCALLTYPE GetComponentByName(const WCHAR* pwszName, void* pvBuffer, DWORD* pdwBufferSize,
                                                 DWORD* pdwDataType) override;
    HRESULT STDMETHODCALLTYPE Duplicate(IDirectPlay8Address** ppdpaNewAddress) override;
    HRESULT STDMETHODCALLTYPE GetURLA(char* pszURL, DWORD* pdwNumChars) override;

    // The address this one is a Duplicate of, or null.
    const FakeAddress* Source() const { return source_; }
    std::vector<GUID> SetSpCalls() const;
    std::vector<AddComponentCall> AddComponentCalls() const;
    int DuplicateCalls() const;

private:
    FakeWorld& world_;
    const FakeAddress* source_;
    mutable std::mutex mutex_;
    AddressScript script_;
    int copies_ = 0;
    std::vector<GUID> setSpCalls_;
    std::vector<AddComponentCall> addComponentCalls_;
    int duplicateCalls_ = 0;
};

// Server and client.

// What both object kinds share: Initialize, the provider enumeration, Close.
struct ObjectScript {
    HRESULT initialize = S_OK;
    // The enumeration's first call (no buffer) and second call (with one).
    HRESULT providerFirstCall = DPNERR_BUFFERTOOSMALL;
    DWORD providerBufferSize = sizeof(DPN_SERVICE_PROVIDER_INFO);
    HRESULT providerSecondCall = S_OK;
    DWORD providerCount = 1;
    HRESULT close = S_OK;
    // Runs at the end of every call but AddRef, Release and QueryInterface,
    // with the method's name: lets a test deliver messages at a given point.
    std::function<void(std::string_view method)> afterCall;
};

struct InitializeCall {
    PVOID context;
    PFNDPNMESSAGEHANDLER handler;
    DWORD flags;
};

struct EnumServiceProvidersCall {
    bool providerNull;
    GUID provider;
    bool applicationNull;
    bool bufferNull;
    DWORD sizeIn;
    bool countNull;
    DWORD flags;
};

struct SendCall {
    DPNID player;                            // SendTo only
    std::vector<DWORD> sizes;                // dwBufferSize of each descriptor
    std::vector<std::vector<BYTE>> buffers;  // their contents
    DWORD count;
    DWORD timeout;
    PVOID context;
    DPNHANDLE* handle;
    DWORD flags;
};

// A message handed to the program's handler by a fake, with its answer.
struct HandlerCall {
    DWORD messageId;
    HRESULT result;
};

template <class Interface, const IID& InterfaceId>
class FakeDirectPlayObject : public Interface, public FakeObject {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override { return CountAddRef(); }
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE Initialize(PVOID pvUserContext, PFNDPNMESSAGEHANDLER pfn, DWORD dwFlags) override;
    HRESULT STDMETHODCALLTYPE EnumServiceProviders(const GUID* pguidServiceProvider, const GUID* pguidApplication,
                                                   DPN_SERVICE_PROVIDER_INFO* pSPInfoBuffer, DWORD* pcbEnumData,
                                                   DWORD* pcReturned, DWORD dwFlags) override;
    HRESULT STDMETHODCALLTYPE Close(DWORD dwFlags) override;

    // Hands a message to the handler given to Initialize, as DirectPlay's
    // threads do, and records the answer. S_FALSE without a handler.
    HRESULT Deliver(DWORD messageId, PVOID message);

    std::vector<InitializeCall> InitializeCalls() const;
    std::vector<EnumServiceProvidersCall> EnumServiceProvidersCalls() const;
    std::vector<DWORD> CloseCalls() const;
    std::vector<HandlerCall> HandlerCalls() const;

protected:
    FakeDirectPlayObject(std::string name, const ObjectScript& script);
    void AfterCall(std::string_view method) const;

    mutable std::mutex mutex_;

private:
    ObjectScript script_;
    PVOID context_ = nullptr;
    PFNDPNMESSAGEHANDLER handler_ = nullptr;
    std::vector<InitializeCall> initializeCalls_;
    std::vector<EnumServiceProvidersCall> enumCalls_;
    std::vector<DWORD> closeCalls_;
    std::vector<HandlerCall> handlerCalls_;
};

struct ServerScript : ObjectScript {
    HRESULT setServerInfo = S_OK;
    HRESULT host = S_OK;
    ResultSequence sendTo;
};

struct SetServerInfoCall {
    DPN_PLAYER_INFO info;
    std::u16string name;
    PVOID context;
    DPNHANDLE* handle;
    DWORD flags;
};

struct HostCall {
    DPN_APPLICATION_DESC desc;
    std::u16string sessionName;  // what pwszSessionName held during the call
    std::vector<IDirectPlay8Address*> devices;
    DWORD deviceCount;
    const DPN_SECURITY_DESC* security;
    const DPN_SECURITY_CREDENTIALS* credentials;
    PVOID playerContext;
    DWORD flags;
};

class FakeServer final : public FakeDirectPlayObject<IDirectPlay8Server, IID_IDirectPlay8Server> {
public:
    FakeServer(std::string name, const ServerScript& script);

    HRESULT STDMETHODCALLTYPE SetServerInfo(const DPN_PLAYER_INFO* pdpnPlayerInfo, PVOID pvAsyncContext,
                                            DPNHANDLE* phAsyncHandle, DWORD dwFlags) override;
    HRESULT STDMETHODCALLTYPE Host(const DPN_APPLICATION_DESC* pdnAppDesc, IDirectPlay8Address** prgpDeviceInfo,
                                   DWORD cDeviceInfo, const DPN_SECURITY_DESC* pdnSecurity,
                                   const DPN_SECURITY_CREDENTIALS* pdnCredentials, void* pvPlayerContext,
                                   DWORD dwFlags) override;
    HRESULT STDMETHODCALLTYPE SendTo(DPNID dpnid, const DPN_BUFFER_DESC* prgBufferDesc, DWORD cBufferDesc,
                                     DWORD dwTimeOut, void* pvAsyncContext, DPNHANDLE* phAsyncHandle,
                                     DWORD dwFlags) override;

    std::vector<SetServerInfoCall> SetServerInfoCalls() const;
    std::vector<HostCall> HostCalls() const;
    std::vector<SendCall> SendToCalls() const;

private:
    HRESULT setServerInfo_;
    HRESULT host_;
    ResultSequence sendTo_;
    std::vector<SetServerInfoCall> setServerInfoCalls_;
    std::vector<HostCall> hostCalls_;
    std::vector<SendCall> sendToCalls_;
};

// One enumeration answer. The sender address is made afresh for it and
// released by the fake once the handler has returned, as DirectPlay does.
struct HostAnswer {
    GUID instance;
    AddressScript sender;
    DWORD claimedSize = sizeof(DPN_APPLICATION_DESC);  // the answer's dwSize
};

struct ClientScript : ObjectScript {
    std::vector<HostAnswer> answers;  // given during EnumHosts
    // 0: the answers in order on the calling thread. N: N threads, started
    // together, each giving every answer.
    int answerThreads = 0;
    HRESULT enumHosts = S_OK;
    HRESULT connect = S_OK;
    ResultSequence send;
};

// The fields of every answer's description besides the instance, so a test
// can tell which were kept in a copy and which cleared.
struct AnswerDescription {
    static constexpr DWORD flags = DPNSESSION_CLIENT_SERVER;
    static constexpr DWORD maxPlayers = 8;
    static constexpr DWORD currentPlayers = 3;
    static constexpr DWORD reservedSize = 4;
};

struct EnumHostsCall {
    DPN_APPLICATION_DESC desc;
    IDirectPlay8Address* host;
    IDirectPlay8Address* device;
    PVOID userData;
    DWORD userDataSize;
    DWORD enumCount;
    DWORD retryInterval;
    DWORD timeout;
    PVOID context;
    DPNHANDLE* handle;
    DWORD flags;
};

struct ConnectCall {
    DPN_APPLICATION_DESC desc;
    IDirectPlay8Address* host;
    IDirectPlay8Address* device;
    const DPN_SECURITY_DESC* security;
    const DPN_SECURITY_CREDENTIALS* credentials;
    const void* userData;
    DWORD userDataSize;
    PVOID context;
    DPNHANDLE* handle;
    DWORD flags;
    bool lockHeld;  // a critical section was held by the calling thread
};

class FakeClient final : public FakeDirectPlayObject<IDirectPlay8Client, IID_IDirectPlay8Client> {
public:
    FakeClient(FakeWorld& world, std::string name, const ClientScript& script);

    HRESULT STDMETHODCALLTYPE EnumHosts(PDPN_APPLICATION_DESC pApplicationDesc, IDirectPlay8Address* pAddrHost,
                                        IDirectPlay8Address* pDeviceInfo, PVOID pUserEnumData,
                                        DWORD dwUserEnumDataSize, DWORD dwEnumCount, DWORD dwRetryInterval,
                                        DWORD dwTimeOut, PVOID pvUserContext, DPNHANDLE* pAsyncHandle,
                                        DWORD dwFlags) override;
    HRESULT STDMETHODCALLTYPE Connect(const DPN_APPLICATION_DESC* pdnAppDesc, IDirectPlay8Address* pHostAddr,
                                      IDirectPlay8Address* pDeviceInfo, const DPN_SECURITY_DESC* pdnSecurity,
                                      const DPN_SECURITY_CREDENTIALS* pdnCredentials, const void* pvUserConnectData,
                                      DWORD dwUserConnectDataSize, void* pvAsyncContext, DPNHANDLE* phAsyncHandle,
                                      DWORD dwFlags) override;
    HRESULT STDMETHODCALLTYPE Send(const DPN_BUFFER_DESC* prgBufferDesc, DWORD cBufferDesc, DWORD dwTimeOut,
                                   void* pvAsyncContext, DPNHANDLE* phAsyncHandle, DWORD dwFlags) override;

    // Gives one enumeration answer to the handler now.
    void Answer(const HostAnswer& answer, REFGUID application);

    std::vector<EnumHostsCall> EnumHostsCalls() const;
    std::vector<ConnectCall> ConnectCalls() const;
    std::vector<SendCall> SendCalls() const;

private:
    FakeWorld& world_;
    std::vector<HostAnswer> answers_;
    int answerThreads_;
    HRESULT enumHosts_;
    HRESULT connect_;
    ResultSequence send_;
    std::vector<EnumHostsCall> enumHostsCalls_;
    std::vector<ConnectCall> connectCalls_;
    std::vector<SendCall> sendCalls_;
};

// The world.

// Puts the fakes in place of the three classes for its lifetime and owns
// every fake made meanwhile. Scripts are read when the program creates the
// object, so set them before. Also clears the event log and the lock probe.
class FakeWorld {
public:
    FakeWorld();
    ~FakeWorld();
    FakeWorld(const FakeWorld&) = delete;
    FakeWorld& operator=(const FakeWorld&) = delete;

    HRESULT serverCreation = S_OK;
    HRESULT clientCreation = S_OK;
    ResultSequence addressCreation;      // one per CoCreateInstance of an address
    std::deque<AddressScript> addresses;  // for the created addresses, in order
    ServerScript server;
    ClientScript client;

    FakeServer* Server() const;  // the last one created, or null
    FakeClient* Client() const;
    FakeAddress* Address(std::string_view name) const;  // null when none has that name
    std::vector<std::string> AddressNames() const;      // in creation order
    std::string NameOf(const void* interfacePointer) const;

    // Each object with references left ("device: 1 reference left") or
    // released more often than referenced ("device: released too often").
    std::vector<std::string> ReferenceProblems() const;

    // For the fakes: a new address with `script` (named "address<N>" when
    // unnamed); `source` when it is a Duplicate.
    FakeAddress* MakeAddress(AddressScript script, const FakeAddress* source = nullptr);

private:
    HRESULT CreateServer(REFIID riid, void** ppv);
    HRESULT CreateClient(REFIID riid, void** ppv);
    HRESULT CreateAddress(REFIID riid, void** ppv);

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<FakeObject>> objects_;
    std::vector<FakeAddress*> addressObjects_;
    FakeServer* server_ = nullptr;
    FakeClient* client_ = nullptr;
    int unnamedAddresses_ = 0;

    // Last, so the classes are restored before the objects go.
    platform::testing::ScopedClassOverride serverClass_;
    platform::testing::ScopedClassOverride clientClass_;
    platform::testing::ScopedClassOverride addressClass_;
};

}  // namespace chat::fakes
