/*
 * Holds the two pointers that the host's routines share, and gives the common DirectPlay setup the
 * server's class, message handler and error texts. A null pointer tells ShutdownServer that the
 * object was not made.
 */
#include "server_program.h"
#include "server_texts.h"

IDirectPlay8Server* serverObject = nullptr;
IDirectPlay8Address* deviceAddress = nullptr;

static const ObjectStepTexts serverObjectTexts = {
    ServerText::creationFailed,
    ServerText::initializeFailed,
    ServerText::noTcpIpProvider,
    ServerText::providerFirstCallFailed,
    ServerText::providerSecondCallFailed,
};

const AddressStepTexts serverAddressTexts = {
    ServerText::addressCreationFailed,
    ServerText::setSpFailed,
};

HRESULT InitServerObject()
{
    return InitDirectPlayObject(CLSID_DirectPlay8Server, IID_IDirectPlay8Server, &serverObject, OnServerMessage,
                                serverObjectTexts);
}
