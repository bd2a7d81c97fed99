/*
 * Holds the client object and device address pointers, null until setup fills them, and creates
 * the DirectPlay client with OnClientMessage as its handler.
 */
#include "client_program.h"
#include "client_texts.h"

IDirectPlay8Client* clientObject = nullptr;
IDirectPlay8Address* deviceAddress = nullptr;

// Initialisers are positional, so keep them in ObjectStepTexts member order.
static const ObjectStepTexts clientObjectTexts = {
    ClientText::creationFailed,
    ClientText::initializeFailed,
    ClientText::noTcpIpProvider,
    ClientText::providerFirstCallFailed,
    ClientText::providerSecondCallFailed,
};

const AddressStepTexts clientAddressTexts = {
    ClientText::addressCreationFailed,
    ClientText::setSpFailed,
};

HRESULT InitClientObject()
{
    return InitDirectPlayObject(CLSID_DirectPlay8Client, IID_IDirectPlay8Client, &clientObject, OnClientMessage,
                                clientObjectTexts);
}
