#pragma once
// NodeTrafficClass: the queues a node link's datagrams wait in, at the host, at the access point
// and at the node. Linux puts a datagram into a Wi-Fi access category by its DSCP (RFC 8325's
// mapping: AF41 to video, EF to voice) and into its own queueing discipline's bands by the
// socket's priority. The audio goes in the video category (AF41, priority 5) and the time
// requests and their replies in the voice category above it (EF, priority 6): where a hop honours
// the marks, a request never waits behind the pass's audio in one queue, where a round trip's
// first leg would carry the time its burst of audio takes to leave (each datagram's air time, at
// the host and at the access point) and the clock fit would read that as an offset. A hop that
// ignores them (a repeater, a mesh backhaul, a switch) keeps one queue for both: there a request
// leads its block's burst instead (the sender holds a due request for the pass that sends audio,
// nodes/send/SenderTimeSync.cpp), so the block's gap has emptied that queue ahead of it. Measured through the benches'
// link model, whose queues follow the mark (a link whose every packet waits about a ms, beside a
// stream of 3,200 datagrams a second): a request in the audio's queue waited 2.1 ms at the median
// and 4.7 ms at p90, in the voice queue 0.9 and 3.1 ms, as a request alone does (1.0 and 3.3).
// Priorities above 6 need a privilege the host does not have; marks the system refuses change
// nothing else.
#include <cstdint>

namespace NodeTrafficClass {

constexpr int kAudioTos = 0x88;  // DSCP 34, AF41
constexpr int kAudioPriority = 5;
constexpr int kTimeTos = 0xB8;  // DSCP 46, EF
constexpr int kTimePriority = 6;

// Marks a socket for the audio's queue or the time exchange's. False when the system refused
// a mark (the socket then sends unmarked or half-marked; nothing else changes).
bool markAudio(int fd);
bool markTime(int fd);

}  // namespace NodeTrafficClass
