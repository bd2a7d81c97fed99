#!/usr/bin/python3
"""A peer of the session protocol written from docs/protocol.md alone, on
python3-dissononce (an independent Noise implementation) and python3-argon2.

  noise_peer.py join PORT APP [--password P] [--say TEXT] [--utf16]
      asks the host at 127.0.0.1:PORT for its answer, joins, says TEXT,
      waits for one word from the host and prints "heard WORD"
  noise_peer.py host PORT APP [--password P] [--say TEXT] [--utf16]
      hosts at 127.0.0.1:PORT (prints "ready"), answers queries, takes one
      join, waits for one word, prints "heard WORD", answers with TEXT and
      waits for the client to leave

--utf16: words as the chat programs send them (UTF-16LE, a zero unit at the
end); otherwise the bytes of TEXT as they are. Every wait is bounded; any
failure prints "failed WHAT" and exits 1.
"""

import argparse
import os
import select
import socket
import struct
import sys
import uuid

from argon2.low_level import Type, hash_secret_raw
from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.x25519.public import PublicKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.hash.blake2b import Blake2bHash
from dissononce.processing.handshakepatterns.interactive.NK import NKHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState
from dissononce.processing.modifiers.psk import PSKPatternModifier

WAIT = 20.0
DATAGRAM_MAGIC = b"DP8C"
FRAME_MAGIC = b"D8"
VERSION = 3
QUERY, ANSWER = 1, 2
REQUEST, ACCEPTED, REFUSED, DATA, KEEPALIVE, LEAVING, REPLY, CONFIRM = 1, 2, 3, 4, 5, 6, 7, 8
SEALED = {ACCEPTED, DATA, KEEPALIVE, LEAVING, CONFIRM}
REQUIRE_PASSWORD = 0x80
CLIENT_SERVER = 0x01
TAG = 16
LABEL = b"dp8chat join v3"


class Failed(Exception):
    pass


def guid_bytes(text):
    """A GUID's 16 bytes as they travel: Data1, Data2, Data3 little-endian."""
    return uuid.UUID(text).bytes_le


def stretched(password, instance):
    """The psk: Argon2id of the password's UTF-16LE units, the instance as salt."""
    return hash_secret_raw(password.encode("utf-16-le"), instance, time_cost=2, memory_cost=65536,
                           parallelism=1, hash_len=32, type=Type.ID)


def handshake(password_psk):
    pattern = NKHandshakePattern()
    if password_psk is not None:
        pattern = PSKPatternModifier(0).modify(pattern)
    state = HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2bHash()), X25519DH())
    return pattern, state


def word_bytes(text, utf16):
    return (text.encode("utf-16-le") + b"\0\0") if utf16 else text.encode()


def word_text(data, utf16):
    return data.decode("utf-16-le").rstrip("\0") if utf16 else data.decode()


class Stream:
    """One TCP connection's frames, each sealed frame a Noise transport
    message under its direction's cipher state, its header the associated
    data."""

    def __init__(self, sock):
        self.sock = sock
        self.sock.settimeout(WAIT)
        self.send_cipher = None
        self.receive_cipher = None

    def read_exactly(self, n):
        data = b""
        while len(data) < n:
            piece = self.sock.recv(n - len(data))
            if not piece:
                raise Failed("the stream ended")
            data += piece
        return data

    def send(self, kind, body=b""):
        if kind in SEALED:
            header = FRAME_MAGIC + struct.pack("<BBI", VERSION, kind, len(body) + TAG)
            body = self.send_cipher.encrypt_with_ad(header, body)
        else:
            header = FRAME_MAGIC + struct.pack("<BBI", VERSION, kind, len(body))
        self.sock.sendall(header + body)

    def receive(self):
        header = self.read_exactly(8)
        if header[:2] != FRAME_MAGIC or header[2] != VERSION:
            raise Failed("a bad frame header")
        kind, size = header[3], struct.unpack("<I", header[4:8])[0]
        body = self.read_exactly(size)
        if kind in SEALED:
            body = self.receive_cipher.decrypt_with_ad(header, body)
        return kind, body


def query(port, app):
    """The host's answer to one discovery query: its instance, flags and key."""
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.settimeout(2.0)
    nonce = os.urandom(8)
    datagram = DATAGRAM_MAGIC + bytes([VERSION, QUERY, 0, 0]) + nonce + app
    datagram += bytes(640 - len(datagram))
    # Asked for 20 s at most: a loaded machine may answer late.
    for _ in range(10):
        udp.sendto(datagram, ("127.0.0.1", port))
        try:
            answer = udp.recv(1024)
        except socket.timeout:
            continue
        if answer[:4] == DATAGRAM_MAGIC and answer[5] == ANSWER and answer[8:16] == nonce:
            instance = answer[16:32]
            flags = struct.unpack("<I", answer[48:52])[0]
            key = answer[62:94]
            return instance, flags, key
    raise Failed("no answer")


def join(args):
    app = guid_bytes(args.app)
    instance, flags, host_key = query(args.port, app)
    # Fail closed, as the platform's joining side does.
    if bool(flags & REQUIRE_PASSWORD) != (args.password is not None):
        raise Failed("the password flag")
    psk = stretched(args.password, instance) if args.password is not None else None
    pattern, state = handshake(psk)
    asked_instance = bytes(16)  # whichever is there
    state.initialize(pattern, True, LABEL + app + asked_instance, rs=PublicKey(host_key),
                     psks=(psk,) if psk is not None else None)
    stream = Stream(socket.create_connection(("127.0.0.1", args.port), timeout=WAIT))
    message = bytearray()
    state.write_message(b"", message)
    stream.send(REQUEST, app + asked_instance + bytes(message))
    kind, body = stream.receive()
    if kind == REFUSED:
        raise Failed("refused %08x" % struct.unpack("<I", body)[0])
    if kind != REPLY:
        raise Failed("no reply")
    to_host, to_client = state.read_message(body, bytearray())
    stream.send_cipher, stream.receive_cipher = to_host, to_client
    stream.send(CONFIRM)
    kind, body = stream.receive()
    if kind != ACCEPTED:
        raise Failed("not accepted: %d" % kind)
    stream.send(DATA, word_bytes(args.say, args.utf16))
    while True:
        kind, body = stream.receive()
        if kind == DATA:
            print("heard " + word_text(body, args.utf16), flush=True)
            stream.send(LEAVING, struct.pack("<I", 0))
            return


def answer_query(udp, app, instance, flags, key, port):
    datagram, sender = udp.recvfrom(2048)
    if len(datagram) != 640 or datagram[:4] != DATAGRAM_MAGIC or datagram[5] != QUERY or datagram[16:32] != app:
        return
    name = "python".encode("utf-16-le")
    answer = DATAGRAM_MAGIC + bytes([VERSION, ANSWER, 0, 0]) + datagram[8:16] + instance + app
    answer += struct.pack("<IIIH", flags, 0, 1, port) + key + struct.pack("<H", len(name) // 2) + name
    udp.sendto(answer, sender)


def host(args):
    app = guid_bytes(args.app)
    instance = os.urandom(16)
    psk = stretched(args.password, instance) if args.password is not None else None
    static = X25519DH().generate_keypair()
    flags = CLIENT_SERVER | (REQUIRE_PASSWORD if psk is not None else 0)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", args.port))
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # Over the connections of an earlier run still in TIME_WAIT.
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind(("127.0.0.1", args.port))
    tcp.listen(4)
    print("ready", flush=True)
    connection = None
    waited = 0.0
    while connection is None:
        ready, _, _ = select.select([udp, tcp], [], [], 0.1)
        waited += 0.1
        if waited > 3 * WAIT:
            raise Failed("nobody joined")
        if udp in ready:
            answer_query(udp, app, instance, flags, static.public.data, args.port)
        if tcp in ready:
            connection, _ = tcp.accept()
    stream = Stream(connection)
    kind, body = stream.receive()
    if kind != REQUEST or len(body) != 80 or body[:16] != app or body[16:32] not in (bytes(16), instance):
        raise Failed("not a request for this session")
    pattern, state = handshake(psk)
    state.initialize(pattern, False, LABEL + body[:32], s=static, psks=(psk,) if psk is not None else None)
    state.read_message(body[32:], bytearray())
    message = bytearray()
    to_host, to_client = state.write_message(b"", message)
    stream.send(REPLY, bytes(message))
    stream.send_cipher, stream.receive_cipher = to_client, to_host
    kind, body = stream.receive()
    if kind != CONFIRM or body != b"":
        raise Failed("no confirmation")
    stream.send(ACCEPTED, struct.pack("<II", 2, 1) + instance)
    while True:
        kind, body = stream.receive()
        if kind == DATA:
            print("heard " + word_text(body, args.utf16), flush=True)
            break
    stream.send(DATA, word_bytes(args.say, args.utf16))
    # Until the client leaves: its goodbye, or the end of its stream.
    try:
        while True:
            kind, body = stream.receive()
            if kind == LEAVING:
                return
    except Failed:
        return


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["join", "host"])
    parser.add_argument("port", type=int)
    parser.add_argument("app")
    parser.add_argument("--password")
    parser.add_argument("--say", default="hello")
    parser.add_argument("--utf16", action="store_true")
    args = parser.parse_args()
    try:
        (join if args.mode == "join" else host)(args)
    except (Failed, OSError, Exception) as e:  # noqa: BLE001 - any failure is the test's verdict
        print("failed %s" % e, flush=True)
        sys.exit(1)


if __name__ == "__main__":
    main()
