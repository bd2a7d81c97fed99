#include "dplay/class_factories.h"

namespace platform::dplay {

HRESULT create_client_object(REFIID, void** ppv)
{
    *ppv = nullptr;
    return E_NOTIMPL;
}

}  // namespace platform::dplay
