/*
 * Plays the DirectPlay 8 server, client and address objects, so that code under test gets scripted
 * results and its calls can be examined afterwards. FakeWorld creates the objects on request and
 * owns them until it is destroyed; AddRef and Release only count, and ReferenceProblems reports
 * what does not balance. The scripted methods record their arguments under the object's mutex_ and
 * return what the script says. Server and client methods then run the afterCall hook with that
 * mutex released. Messages reach the program through the handler stored by Initialize, which
 * Deliver calls, also unlocked.
 */
#include <chat_fakes/fake_directplay.h>
#include <chat_fakes/lock_probe.h>

#include <cstring>
#include <latch>
#include <thread>

namespace chat::fakes {
namespace {

// Copies at most limit units and stops at the terminator, so a name of 70 units with a limit of 64
// is recorded as its first 64. Null gives an empty string, which makes null and empty text look
// the same in a record.
std::u16string UnitsOf(const WCHAR* text, std::size_t limit)
{
    std::u16string units;
    if (text == nullptr) {
        return units;
    }
    // The size test must come first: it keeps the loop from reading text[limit].
    while (units.size() < limit && text[units.size()] != 0) {
        units.push_back(text[units.size()]);
    }
    return units;
}

// Copies the payload bytes, because the caller may reuse or free its buffers once the send
// returns. The count is kept as passed, even when descs is null and no sizes or buffers are
// recorded.
SendCall RecordSend(DPNID player, const DPN_BUFFER_DESC* descs, DWORD count, DWORD timeout, PVOID context,
                    DPNHANDLE* handle, DWORD flags)
{
    SendCall call{player, {}, {}, count, timeout, context, handle, flags};
    for (DWORD i = 0; descs != nullptr && i < count; ++i) {
        call.sizes.push_back(descs[i].dwBufferSize);
        const BYTE* data = descs[i].pBufferData;
        // A null data pointer becomes an empty range whatever size was claimed; the claimed size
        // is still visible in sizes.
        call.buffers.emplace_back(data, data == nullptr ? data : data + descs[i].dwBufferSize);
    }
    return call;
}

}  // namespace

// Uses up the scripted results front to back, then repeats otherwise for good. With first holding
// E_FAIL and S_OK, call one fails, call two succeeds and call three onwards gets otherwise.
// SendTo, Send and Duplicate call it under their mutex_, so that concurrent calls each take their
// own entry.
HRESULT ResultSequence::Next()
{
    if (first.empty()) {
        return otherwise;
    }
    const HRESULT hr = first.front();
    first.pop_front();
    return hr;
}

ULONG FakeObject::CountAddRef()
{
    Log("AddRef");
    return static_cast<ULONG>(++references_);
}

// Reaching zero destroys nothing, since the world still owns the object; a late call from the
// program therefore lands on a live object and is recorded. The flag stays set once the count has
// gone below zero, even if a later AddRef brings it back up.
ULONG FakeObject::CountRelease()
{
    Log("Release");
    const long left = --references_;
    if (left < 0) {
        releasedTooOften_ = true;
    }
    // Clamped because -1 converted to ULONG would come back as 4294967295.
    return static_cast<ULONG>(left < 0 ? 0 : left);
}

// Address.

FakeAddress::FakeAddress(FakeWorld& world, AddressScript script, const FakeAddress* source)
    : FakeObject(script.name), world_(world), source_(source), script_(std::move(script))
{
}

// Success hands the caller a reference of its own, taken through AddRef, which the caller has to
// release.
HRESULT FakeAddress::QueryInterface(REFIID riid, void** ppv)
{
    if (riid == IID_IUnknown || riid == IID_IDirectPlay8Address) {
        AddRef();
        *ppv = static_cast<IDirectPlay8Address*>(this);
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG FakeAddress::Release() { return CountRelease(); }

HRESULT FakeAddress::SetSP(const GUID* pguidSP)
{
    Log("SetSP");
    std::lock_guard lock(mutex_);
    // Stores the GUID's value, not the pointer, so the record outlives the caller's variable. A
    // null pointer is recorded as GUID_NULL.
    setSpCalls_.push_back(pguidSP == nullptr ? GUID_NULL : *pguidSP);
    return script_.setSp;
}

HRESULT FakeAddress::GetSP(GUID*)
{
    Log("GetSP");
    return E_NOTIMPL;
}

HRESULT FakeAddress::AddComponent(const WCHAR* pwszName, const void* lpvData, DWORD dwDataSize, DWORD dwDataType)
{
    Log("AddComponent");
    const auto* data = static_cast<const BYTE*>(lpvData);
    std::lock_guard lock(mutex_);
    // Name and data are both copied, as the caller's memory need not last beyond the call. Null
    // data is recorded as an empty vector, whatever dwDataSize says.
    addComponentCalls_.push_back(
        {UnitsOf(pwszName, 64), std::vector<BYTE>(data, data == nullptr ? data : data + dwDataSize), dwDataType});
    return script_.addComponent;
}

HRESULT FakeAddress::GetComponentByName(const WCHAR*, void*, DWORD*, DWORD*)
{
    Log("GetComponentByName");
    return E_NOTIMPL;
}

// Settles the result and the copy's name under the lock, then waits and creates the object without
// it. The copy gets this object as its source.
HRESULT FakeAddress::Duplicate(IDirectPlay8Address** ppdpaNewAddress)
{
    Log("Duplicate");
    HRESULT hr;
    AddressScript copy;
    {
        std::lock_guard lock(mutex_);
        ++duplicateCalls_;
        hr = script_.duplicate.Next();
        // Copies of "host" are called "host.copy", "host.copy2", "host.copy3": the first has no
        // number, and later ones use copies_ + 1. A failed attempt leaves copies_ alone and so
        // skips no number.
        copy.name = script_.name + ".copy" + (copies_ == 0 ? "" : std::to_string(copies_ + 1));
        // A copy takes over only its name and the results for its own Duplicate calls; the rest of
        // its script keeps the defaults.
        copy.duplicate = ResultSequence(script_.copiesDuplicate);
        if (SUCCEEDED(hr)) {
            ++copies_;
        }
    }
    // The wait happens with mutex_ free, so other threads can enter Duplicate on the same address
    // meanwhile and the calls really overlap.
    std::this_thread::sleep_for(script_.duplicateDelay);
    *ppdpaNewAddress = nullptr;
    if (FAILED(hr)) {
        return hr;
    }
    *ppdpaNewAddress = world_.MakeAddress(std::move(copy), this);
    return hr;
}

HRESULT FakeAddress::GetURLA(char*, DWORD*)
{
    Log("GetURLA");
    return E_NOTIMPL;
}

// Like the other record getters, returns a copy made under the lock, so a test can walk it while
// other threads are still calling the object.
std::vector<GUID> FakeAddress::SetSpCalls() const
{
    std::lock_guard lock(mutex_);
    return setSpCalls_;
}

std::vector<AddComponentCall> FakeAddress::AddComponentCalls() const
{
    std::lock_guard lock(mutex_);
    return addComponentCalls_;
}

int FakeAddress::DuplicateCalls() const
{
    std::lock_guard lock(mutex_);
    return duplicateCalls_;
}

// Shared part of server and client.

template <class Interface, const IID& InterfaceId>
FakeDirectPlayObject<Interface, InterfaceId>::FakeDirectPlayObject(std::string name, const ObjectScript& script)
    : FakeObject(std::move(name)), script_(script)
{
}

template <class Interface, const IID& InterfaceId>
HRESULT FakeDirectPlayObject<Interface, InterfaceId>::QueryInterface(REFIID riid, void** ppv)
{
    if (riid == IID_IUnknown || riid == InterfaceId) {
        AddRef();
        *ppv = static_cast<Interface*>(this);
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

template <class Interface, const IID& InterfaceId>
ULONG FakeDirectPlayObject<Interface, InterfaceId>::Release()
{
    return CountRelease();
}

// Callers run this after they have let go of mutex_ and recorded the call. The hook can therefore
// use getters such as InitializeCalls, which take the same mutex, and will find the current call
// in them.
template <class Interface, const IID& InterfaceId>
void FakeDirectPlayObject<Interface, InterfaceId>::AfterCall(std::string_view method) const
{
    if (script_.afterCall) {
        script_.afterCall(method);
    }
}

template <class Interface, const IID& InterfaceId>
HRESULT FakeDirectPlayObject<Interface, InterfaceId>::Initialize(PVOID pvUserContext, PFNDPNMESSAGEHANDLER pfn,
                                                                 DWORD dwFlags)
{
    Log("Initialize");
    {
        std::lock_guard lock(mutex_);
        initializeCalls_.push_back({pvUserContext, pfn, dwFlags});
        // A failed Initialize is recorded but installs no handler, so Deliver goes on using
        // whatever was set before.
        if (SUCCEEDED(script_.initialize)) {
            context_ = pvUserContext;
            handler_ = pfn;
        }
    }
    AfterCall("Initialize");
    return script_.initialize;
}

// The first call asks for the size; the second fills the buffer, which must
// then hold the size asked for.
template <class Interface, const IID& InterfaceId>
HRESULT FakeDirectPlayObject<Interface, InterfaceId>::EnumServiceProviders(
    const GUID* pguidServiceProvider, const GUID* pguidApplication, DPN_SERVICE_PROVIDER_INFO* pSPInfoBuffer,
    DWORD* pcbEnumData, DWORD* pcReturned, DWORD dwFlags)
{
    Log("EnumServiceProviders");
    HRESULT hr;
    {
        std::lock_guard lock(mutex_);
        enumCalls_.push_back({pguidServiceProvider == nullptr,
                              pguidServiceProvider == nullptr ? GUID_NULL : *pguidServiceProvider,
                              pguidApplication == nullptr, pSPInfoBuffer == nullptr,
                              pcbEnumData == nullptr ? 0 : *pcbEnumData, pcReturned == nullptr, dwFlags});
        // The call has just been added, so size 1 means the first call in this object's life,
        // whether it succeeds or not. A third call is treated like the second.
        const bool first = enumCalls_.size() == 1;
        hr = first ? script_.providerFirstCall : script_.providerSecondCall;
        // Overrides a scripted success when the buffer cannot hold the data: with
        // providerBufferSize 200, a second call offering 100 bytes gets DPNERR_BUFFERTOOSMALL and
        // is told 200.
        if (!first && SUCCEEDED(hr) && (pSPInfoBuffer == nullptr || *pcbEnumData < script_.providerBufferSize)) {
            hr = DPNERR_BUFFERTOOSMALL;
        }
        // Tested after the override above, so a scripted and a forced "too small" both report the
        // needed size.
        if (hr == DPNERR_BUFFERTOOSMALL) {
            *pcbEnumData = script_.providerBufferSize;
        } else if (SUCCEEDED(hr)) {
            if (pSPInfoBuffer != nullptr) {
                // Fills the entries with a byte pattern instead of real provider data; only the
                // returned count carries meaning. Writing the full size makes a buffer shorter
                // than the program claimed show up under a memory checker.
                std::memset(pSPInfoBuffer, 0xA5, script_.providerBufferSize);
            }
            *pcReturned = first ? 0 : script_.providerCount;
        }
    }
    AfterCall("EnumServiceProviders");
    return hr;
}

template <class Interface, const IID& InterfaceId>
HRESULT FakeDirectPlayObject<Interface, InterfaceId>::Close(DWORD dwFlags)
{
    Log("Close");
    {
        std::lock_guard lock(mutex_);
        closeCalls_.push_back(dwFlags);
        // Cleared whatever result the script gives for Close, so a later Deliver reaches no
        // handler until Initialize succeeds again.
        handler_ = nullptr;
    }
    AfterCall("Close");
    return script_.close;
}

// Passes a message to the program's handler on the calling thread and records what the handler
// returned. Without a handler it returns S_FALSE and records nothing.
template <class Interface, const IID& InterfaceId>
HRESULT FakeDirectPlayObject<Interface, InterfaceId>::Deliver(DWORD messageId, PVOID message)
{
    PFNDPNMESSAGEHANDLER handler;
    PVOID context;
    {
        // Handler and context are copied as a pair, and the lock ends before the call. The handler
        // may call back into this object, for instance Close, which needs the same mutex_, and
        // several threads may be inside the handler at once. A Close that arrives after the copy
        // does not stop this delivery.
        std::lock_guard lock(mutex_);
        handler = handler_;
        context = context_;
    }
    if (handler == nullptr) {
        return S_FALSE;
    }
    const HRESULT hr = handler(context, messageId, message);
    std::lock_guard lock(mutex_);
    // Added after the handler returns, so with several threads the list is in order of completion,
    // not of arrival.
    handlerCalls_.push_back({messageId, hr});
    return hr;
}

template <class Interface, const IID& InterfaceId>
std::vector<InitializeCall> FakeDirectPlayObject<Interface, InterfaceId>::InitializeCalls() const
{
    std::lock_guard lock(mutex_);
    return initializeCalls_;
}

template <class Interface, const IID& InterfaceId>
std::vector<EnumServiceProvidersCall> FakeDirectPlayObject<Interface, InterfaceId>::EnumServiceProvidersCalls() const
{
    std::lock_guard lock(mutex_);
    return enumCalls_;
}

template <class Interface, const IID& InterfaceId>
std::vector<DWORD> FakeDirectPlayObject<Interface, InterfaceId>::CloseCalls() const
{
    std::lock_guard lock(mutex_);
    return closeCalls_;
}

template <class Interface, const IID& InterfaceId>
std::vector<HandlerCall> FakeDirectPlayObject<Interface, InterfaceId>::HandlerCalls() const
{
    std::lock_guard lock(mutex_);
    return handlerCalls_;
}

// The member templates are defined in this source file, so other files can link only against the
// instantiations named here. A further interface needs its own line.
template class FakeDirectPlayObject<IDirectPlay8Server, IID_IDirectPlay8Server>;
template class FakeDirectPlayObject<IDirectPlay8Client, IID_IDirectPlay8Client>;

// Server.

FakeServer::FakeServer(std::string name, const ServerScript& script)
    : FakeDirectPlayObject(std::move(name), script),
      setServerInfo_(script.setServerInfo),
      host_(script.host),
      sendTo_(script.sendTo)
{
}

HRESULT FakeServer::SetServerInfo(const DPN_PLAYER_INFO* pdpnPlayerInfo, PVOID pvAsyncContext,
                                  DPNHANDLE* phAsyncHandle, DWORD dwFlags)
{
    Log("SetServerInfo");
    {
        std::lock_guard lock(mutex_);
        SetServerInfoCall call{{}, {}, pvAsyncContext, phAsyncHandle, dwFlags};
        if (pdpnPlayerInfo != nullptr) {
            // Copies the structure only; pointers inside it still lead to the caller's memory. The
            // name is copied separately so that it can be read after the call.
            call.info = *pdpnPlayerInfo;
            call.name = UnitsOf(pdpnPlayerInfo->pwszName, 256);
        }
        setServerInfoCalls_.push_back(std::move(call));
    }
    AfterCall("SetServerInfo");
    return setServerInfo_;
}

HRESULT FakeServer::Host(const DPN_APPLICATION_DESC* pdnAppDesc, IDirectPlay8Address** prgpDeviceInfo,
                         DWORD cDeviceInfo, const DPN_SECURITY_DESC* pdnSecurity,
                         const DPN_SECURITY_CREDENTIALS* pdnCredentials, void* pvPlayerContext, DWORD dwFlags)
{
    Log("Host");
    {
        std::lock_guard lock(mutex_);
        HostCall call{{}, {}, {}, cDeviceInfo, pdnSecurity, pdnCredentials, pvPlayerContext, dwFlags};
        if (pdnAppDesc != nullptr) {
            call.desc = *pdnAppDesc;
            call.sessionName = UnitsOf(pdnAppDesc->pwszSessionName, 256);
        }
        // Keeps the device pointers without taking references, which leaves the reference counts
        // purely the program's doing. A null array gives an empty list while cDeviceInfo is still
        // recorded as passed.
        for (DWORD i = 0; prgpDeviceInfo != nullptr && i < cDeviceInfo; ++i) {
            call.devices.push_back(prgpDeviceInfo[i]);
        }
        hostCalls_.push_back(std::move(call));
    }
    AfterCall("Host");
    return host_;
}

HRESULT FakeServer::SendTo(DPNID dpnid, const DPN_BUFFER_DESC* prgBufferDesc, DWORD cBufferDesc, DWORD dwTimeOut,
                           void* pvAsyncContext, DPNHANDLE* phAsyncHandle, DWORD dwFlags)
{
    Log("SendTo");
    HRESULT hr;
    {
        std::lock_guard lock(mutex_);
        sendToCalls_.push_back(
            RecordSend(dpnid, prgBufferDesc, cBufferDesc, dwTimeOut, pvAsyncContext, phAsyncHandle, dwFlags));
        // Drawn under the same lock as the recording, so the nth recorded call is the one that got
        // the nth scripted result.
        hr = sendTo_.Next();
    }
    AfterCall("SendTo");
    return hr;
}

std::vector<SetServerInfoCall> FakeServer::SetServerInfoCalls() const
{
    std::lock_guard lock(mutex_);
    return setServerInfoCalls_;
}

std::vector<HostCall> FakeServer::HostCalls() const
{
    std::lock_guard lock(mutex_);
    return hostCalls_;
}

std::vector<SendCall> FakeServer::SendToCalls() const
{
    std::lock_guard lock(mutex_);
    return sendToCalls_;
}

// Client.

FakeClient::FakeClient(FakeWorld& world, std::string name, const ClientScript& script)
    : FakeDirectPlayObject(std::move(name), script),
      world_(world),
      answers_(script.answers),
      answerThreads_(script.answerThreads),
      enumHosts_(script.enumHosts),
      connect_(script.connect),
      send_(script.send)
{
}

// Delivers one enumeration response as if a host had answered. The description, its strings and
// the message are locals, which is enough because Deliver returns only after the handler has. A
// program that wants to keep anything must copy it, and must AddRef the sender.
void FakeClient::Answer(const HostAnswer& answer, REFGUID application)
{
    FakeAddress* sender = world_.MakeAddress(answer.sender);

    // Everything the description points at lives only during the call.
    WCHAR sessionName[] = u"answering session";
    WCHAR password[] = u"secret";
    // The bytes not listed are zero, so each block has a recognisable start and a length fixed by
    // reservedSize.
    BYTE reserved[AnswerDescription::reservedSize] = {1, 2, 3, 4};
    BYTE applicationReserved[AnswerDescription::reservedSize] = {5, 6, 7, 8};
    DPN_APPLICATION_DESC desc = {};
    // Comes from the script instead of sizeof desc, so an answer can claim a structure size other
    // than the real one.
    desc.dwSize = answer.claimedSize;
    desc.dwFlags = AnswerDescription::flags;
    desc.guidInstance = answer.instance;
    // Echoes the application GUID from the request, while the instance GUID comes from the answer.
    desc.guidApplication = application;
    desc.dwMaxPlayers = AnswerDescription::maxPlayers;
    desc.dwCurrentPlayers = AnswerDescription::currentPlayers;
    desc.pwszSessionName = sessionName;
    desc.pwszPassword = password;
    desc.pvReservedData = reserved;
    desc.dwReservedDataSize = AnswerDescription::reservedSize;
    desc.pvApplicationReservedData = applicationReserved;
    desc.dwApplicationReservedDataSize = AnswerDescription::reservedSize;

    DPNMSG_ENUM_HOSTS_RESPONSE message = {};
    message.dwSize = sizeof message;
    message.pAddressSender = sender;
    message.pApplicationDescription = &desc;
    Deliver(DPN_MSGID_ENUM_HOSTS_RESPONSE, &message);

    // What the program kept must not point here any more.
    std::memset(sessionName, 0xEE, sizeof sessionName);
    std::memset(password, 0xEE, sizeof password);
    // Gives up the fake's own reference to the sender. The world keeps the object, so one that the
    // program held on to remains usable and shows up in ReferenceProblems until released.
    sender->Release();
}

// Delivers all scripted answers before it returns, even when the scripted result is a failure. The
// recording lock has to end first, since Deliver takes the same mutex_.
HRESULT FakeClient::EnumHosts(PDPN_APPLICATION_DESC pApplicationDesc, IDirectPlay8Address* pAddrHost,
                              IDirectPlay8Address* pDeviceInfo, PVOID pUserEnumData, DWORD dwUserEnumDataSize,
                              DWORD dwEnumCount, DWORD dwRetryInterval, DWORD dwTimeOut, PVOID pvUserContext,
                              DPNHANDLE* pAsyncHandle, DWORD dwFlags)
{
    Log("EnumHosts");
    {
        std::lock_guard lock(mutex_);
        EnumHostsCall call{{},           pAddrHost,       pDeviceInfo, pUserEnumData, dwUserEnumDataSize,
                           dwEnumCount,  dwRetryInterval, dwTimeOut,   pvUserContext, pAsyncHandle,
                           dwFlags};
        if (pApplicationDesc != nullptr) {
            call.desc = *pApplicationDesc;
        }
        enumHostsCalls_.push_back(call);
    }

    const GUID application = pApplicationDesc == nullptr ? GUID_NULL : pApplicationDesc->guidApplication;
    // With no answer threads the handler runs on the caller's own thread, so a lock the caller
    // holds across EnumHosts is still held inside the handler.
    if (answerThreads_ == 0) {
        for (const HostAnswer& answer : answers_) {
            Answer(answer, application);
        }
    } else {
        // Each thread delivers the whole list: 3 threads and 2 answers make 6 deliveries. The
        // latch holds every thread until the last has started, so that their deliveries overlap.
        std::latch start(answerThreads_);
        std::vector<std::thread> threads;
        for (int t = 0; t < answerThreads_; ++t) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                for (const HostAnswer& answer : answers_) {
                    Answer(answer, application);
                }
            });
        }
        // The threads use start and application by reference, so they must finish before these
        // locals go away.
        for (std::thread& thread : threads) {
            thread.join();
        }
    }
    AfterCall("EnumHosts");
    return enumHosts_;
}

HRESULT FakeClient::Connect(const DPN_APPLICATION_DESC* pdnAppDesc, IDirectPlay8Address* pHostAddr,
                            IDirectPlay8Address* pDeviceInfo, const DPN_SECURITY_DESC* pdnSecurity,
                            const DPN_SECURITY_CREDENTIALS* pdnCredentials, const void* pvUserConnectData,
                            DWORD dwUserConnectDataSize, void* pvAsyncContext, DPNHANDLE* phAsyncHandle,
                            DWORD dwFlags)
{
    Log("Connect");
    {
        std::lock_guard lock(mutex_);
        // The last field notes whether the program called Connect while its thread was inside a
        // critical section; it has to be read here, on that thread and during the call.
        ConnectCall call{{},
                         pHostAddr,
                         pDeviceInfo,
                         pdnSecurity,
                         pdnCredentials,
                         pvUserConnectData,
                         dwUserConnectDataSize,
                         pvAsyncContext,
                         phAsyncHandle,
                         dwFlags,
                         LockProbe::HeldByThisThread()};
        if (pdnAppDesc != nullptr) {
            call.desc = *pdnAppDesc;
        }
        connectCalls_.push_back(call);
    }
    AfterCall("Connect");
    // Only the scripted result is returned; no completion message is delivered to the handler.
    return connect_;
}

HRESULT FakeClient::Send(const DPN_BUFFER_DESC* prgBufferDesc, DWORD cBufferDesc, DWORD dwTimeOut,
                         void* pvAsyncContext, DPNHANDLE* phAsyncHandle, DWORD dwFlags)
{
    Log("Send");
    HRESULT hr;
    {
        std::lock_guard lock(mutex_);
        // A client's send names no player, so the shared record gets player 0.
        sendCalls_.push_back(
            RecordSend(0, prgBufferDesc, cBufferDesc, dwTimeOut, pvAsyncContext, phAsyncHandle, dwFlags));
        hr = send_.Next();
    }
    AfterCall("Send");
    return hr;
}

std::vector<EnumHostsCall> FakeClient::EnumHostsCalls() const
{
    std::lock_guard lock(mutex_);
    return enumHostsCalls_;
}

std::vector<ConnectCall> FakeClient::ConnectCalls() const
{
    std::lock_guard lock(mutex_);
    return connectCalls_;
}

std::vector<SendCall> FakeClient::SendCalls() const
{
    std::lock_guard lock(mutex_);
    return sendCalls_;
}

// World.

FakeWorld::FakeWorld()
    : serverClass_(CLSID_DirectPlay8Server, [this](REFIID riid, void** ppv) { return CreateServer(riid, ppv); }),
      clientClass_(CLSID_DirectPlay8Client, [this](REFIID riid, void** ppv) { return CreateClient(riid, ppv); }),
      addressClass_(CLSID_DirectPlay8Address, [this](REFIID riid, void** ppv) { return CreateAddress(riid, ppv); })
{
    // The event log and the lock counts are shared by the whole process. Clearing them here gives
    // each world a fresh start, but it would also wipe the records of another world still alive.
    Events().Clear();
    LockProbe::Reset();
}

// Destroys the objects whatever their reference counts are, so pointers obtained from Server,
// Client or Address must not be used afterwards.
FakeWorld::~FakeWorld() = default;

// A scripted creation failure wins over an unsupported riid, and both leave the out pointer null.
// After a second creation server_ means the newer object; the older one stays in objects_ and is
// still checked for references.
HRESULT FakeWorld::CreateServer(REFIID riid, void** ppv)
{
    *ppv = nullptr;
    if (FAILED(serverCreation)) {
        return serverCreation;
    }
    if (riid != IID_IDirectPlay8Server) {
        return E_NOINTERFACE;
    }
    auto object = std::make_unique<FakeServer>("server", server);
    std::lock_guard lock(mutex_);
    server_ = object.get();
    objects_.push_back(std::move(object));
    *ppv = static_cast<IDirectPlay8Server*>(server_);
    return S_OK;
}

HRESULT FakeWorld::CreateClient(REFIID riid, void** ppv)
{
    *ppv = nullptr;
    if (FAILED(clientCreation)) {
        return clientCreation;
    }
    if (riid != IID_IDirectPlay8Client) {
        return E_NOINTERFACE;
    }
    // The client is given the world because its answers need new sender addresses from
    // MakeAddress.
    auto object = std::make_unique<FakeClient>(*this, "client", client);
    std::lock_guard lock(mutex_);
    client_ = object.get();
    objects_.push_back(std::move(object));
    *ppv = static_cast<IDirectPlay8Client*>(client_);
    return S_OK;
}

HRESULT FakeWorld::CreateAddress(REFIID riid, void** ppv)
{
    *ppv = nullptr;
    // Each request uses up one creation result, even one with the wrong riid, but only a
    // successful request takes an address script. If the first result is a failure and one script
    // is queued, the second request gets that script.
    const HRESULT hr = addressCreation.Next();
    if (FAILED(hr)) {
        return hr;
    }
    if (riid != IID_IDirectPlay8Address) {
        return E_NOINTERFACE;
    }
    AddressScript script;
    if (!addresses.empty()) {
        script = std::move(addresses.front());
        addresses.pop_front();
    }
    *ppv = static_cast<IDirectPlay8Address*>(MakeAddress(std::move(script)));
    return S_OK;
}

// Single place where addresses are made, used for creation requests, duplicates and answer senders
// alike. It takes the world's mutex_, so it must not be called with that lock held.
FakeAddress* FakeWorld::MakeAddress(AddressScript script, const FakeAddress* source)
{
    std::lock_guard lock(mutex_);
    if (script.name.empty()) {
        // Only unnamed scripts use up a number, giving "address1", "address2" and so on in order
        // of creation.
        script.name = "address" + std::to_string(++unnamedAddresses_);
    }
    auto object = std::make_unique<FakeAddress>(*this, std::move(script), source);
    FakeAddress* address = object.get();
    objects_.push_back(std::move(object));
    // A second, non-owning list in creation order; its pointers stay valid because objects_ never
    // drops an entry while the world lives.
    addressObjects_.push_back(address);
    return address;
}

FakeServer* FakeWorld::Server() const
{
    std::lock_guard lock(mutex_);
    return server_;
}

FakeClient* FakeWorld::Client() const
{
    std::lock_guard lock(mutex_);
    return client_;
}

// Names need not be unique: when several threads deliver the same named answer, each makes a
// sender with that name, and this finds the first one created. An unknown name gives null.
FakeAddress* FakeWorld::Address(std::string_view name) const
{
    std::lock_guard lock(mutex_);
    for (FakeAddress* address : addressObjects_) {
        if (address->Name() == name) {
            return address;
        }
    }
    return nullptr;
}

std::vector<std::string> FakeWorld::AddressNames() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const FakeAddress* address : addressObjects_) {
        names.push_back(address->Name());
    }
    return names;
}

// Turns a recorded interface pointer into a name a test can compare. It looks only at addresses,
// without dereferencing the pointer, so an arbitrary value simply gives "unknown".
std::string FakeWorld::NameOf(const void* interfacePointer) const
{
    if (interfacePointer == nullptr) {
        return "null";
    }
    std::lock_guard lock(mutex_);
    for (FakeAddress* address : addressObjects_) {
        // The cast matters: the interface part may sit at another address than the whole object,
        // and the program only ever held the interface pointer.
        if (interfacePointer == static_cast<IDirectPlay8Address*>(address)) {
            return address->Name();
        }
    }
    if (server_ != nullptr && interfacePointer == static_cast<IDirectPlay8Server*>(server_)) {
        return server_->Name();
    }
    if (client_ != nullptr && interfacePointer == static_cast<IDirectPlay8Client*>(client_)) {
        return client_->Name();
    }
    return "unknown";
}

// Meant for the point where the program should have let go of everything, as references still in
// use are listed too. An empty result means every count is balanced.
std::vector<std::string> FakeWorld::ReferenceProblems() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> problems;
    for (const auto& object : objects_) {
        // Checked first because the flag outlasts the count: an object released below zero and
        // then referenced again is reported for the excess release, not for what is left.
        if (object->ReleasedTooOften()) {
            problems.push_back(object->Name() + ": released too often");
        } else if (object->References() > 0) {
            // Produces texts such as "client: 1 reference left" and "address1: 2 references left".
            problems.push_back(object->Name() + ": " + std::to_string(object->References()) + " reference" +
                               (object->References() == 1 ? "" : "s") + " left");
        }
    }
    return problems;
}

}  // namespace chat::fakes
