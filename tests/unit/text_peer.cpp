// A second module that creates and releases text handles, standing for the
// host's side of the boundary in the text-handle tests.
#include "text_peer.h"

extern "C" {

PEER_EXPORT PbxText PBX_CALL PeerCreateText(const char *bytes)
{
    return PbxTextCreate(bytes);
}

PEER_EXPORT PbxText PBX_CALL PeerEmptyText(void)
{
    return PbxTextEmpty();
}

PEER_EXPORT PbxText PBX_CALL PeerAddRef(PbxText text)
{
    return PbxTextAddRef(text);
}

PEER_EXPORT void PBX_CALL PeerRelease(PbxText text)
{
    PbxTextRelease(text);
}

PEER_EXPORT int PBX_CALL PeerAssign(PbxText *field, const char *bytes)
{
    return PbxTextAssign(field, bytes);
}
}
