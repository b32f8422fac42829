#!/usr/bin/env python3
# A Noise peer from an implementation we did not write (Debian's python3-dissononce), for the
# interop test of the node handshakes. Arguments: the protocol name, the role ("initiator" or
# "responder"), its static private key, the peer's static public key ("-" when the pattern sends
# it), the pre-shared key and the prologue, all hex. It reads the peer's messages and writes its
# own, one hex line each ("payload <hex>" lines give the payload of its next message); after the
# handshake it writes "hash <hex>" and the last payload it read, reads one transport message and
# answers it with "echo:" and its plaintext, sealed the other way.
import sys

from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.public import PublicKey
from dissononce.extras.meta.protocol.factory import NoiseProtocolFactory


def main():
    name, role, own, peer, psk, prologue = sys.argv[1:7]
    protocol = NoiseProtocolFactory().get_noise_protocol(name)
    handshake = protocol.create_handshakestate()
    initiator = role == "initiator"
    handshake.initialize(protocol.pattern, initiator, bytes.fromhex(prologue),
                         s=protocol.dh.generate_keypair(PrivateKey(bytes.fromhex(own))),
                         rs=None if peer == "-" else PublicKey(bytes.fromhex(peer)),
                         psks=[bytes.fromhex(psk)])
    count = len(protocol.pattern.message_patterns)
    result, payload, read = None, b"", b""
    for i in range(count):
        if (i % 2 == 0) == initiator:
            line = sys.stdin.readline().split()
            if line and line[0] == "payload":
                payload = bytes.fromhex(line[1]) if len(line) > 1 else b""
            out = bytearray()
            result = handshake.write_message(payload, out)
            print(out.hex(), flush=True)
        else:
            got = bytearray()
            result = handshake.read_message(bytes.fromhex(sys.stdin.readline().strip()), got)
            read = bytes(got)
    send, receive = (result[0], result[1]) if initiator else (result[1], result[0])
    print("hash " + handshake.symmetricstate.get_handshake_hash().hex(), flush=True)
    print("read " + read.hex(), flush=True)
    last = sys.stdin.readline().strip()
    if not last:
        return
    plain = receive.decrypt_with_ad(b"", bytes.fromhex(last))
    print(send.encrypt_with_ad(b"", b"echo:" + plain).hex(), flush=True)


main()
