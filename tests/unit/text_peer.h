/*
 * Declares the C entry points through which a second module creates, references, assigns and
 * releases text handles, exported when PBX_BUILDING_PEER is set and imported otherwise on Windows.
 */
#ifndef PBX_TESTS_TEXT_PEER_H
#define PBX_TESTS_TEXT_PEER_H

#include "pbxdriver.h"

#ifdef _WIN32
#ifdef PBX_BUILDING_PEER
#define PEER_EXPORT __declspec(dllexport)
#else
#define PEER_EXPORT __declspec(dllimport)
#endif
#else
#define PEER_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {
PEER_EXPORT PbxText PBX_CALL PeerCreateText(const char *bytes);
PEER_EXPORT PbxText PBX_CALL PeerEmptyText(void);
PEER_EXPORT PbxText PBX_CALL PeerAddRef(PbxText text);
PEER_EXPORT void PBX_CALL PeerRelease(PbxText text);
PEER_EXPORT int PBX_CALL PeerAssign(PbxText *field, const char *bytes);
}

#endif
