#!/usr/bin/python3
"""Two Python players on the ctypes binding play through a real server.

Run by CTest with TARKO_SERVER_EXE (the server to start), TARKO_CLIENT_LIBRARY
(the shared library) and PYTHONPATH (bindings/python) set.
"""

import os
import select
import socket
import subprocess
import tempfile
import time
import unittest

from tarko_client import Client, Event, TarkoError

PATIENCE = 10.0


def free_udp_port():
    with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as s:
        s.bind(("::", 0))
        return s.getsockname()[1]


class Server:
    """tarko-server with one server of each role on free ports."""

    def __init__(self):
        self.ports = [free_udp_port() for _ in range(3)]
        self.directory = tempfile.TemporaryDirectory(prefix="tarko-python-")
        roles = ("NameServer", "MasterServer", "GameServer")
        lines = ["NoBanner: true", "Servers:"]
        for role, port in zip(roles, self.ports):
            lines += [f"  {role}:", f"    - port: {port}",
                      f"      external_address: 127.0.0.1:{port}"]
        with open(os.path.join(self.directory.name, "config.yml"), "w") as config:
            config.write("\n".join(lines) + "\n")
        self.process = subprocess.Popen([os.environ["TARKO_SERVER_EXE"]],
                                        cwd=self.directory.name, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        # Read the raw pipe: what a buffered reader holds, select cannot see.
        output = b""
        deadline = time.monotonic() + PATIENCE
        while time.monotonic() < deadline and b"Listening on UDP ports" not in output:
            ready, _, _ = select.select([self.process.stdout], [], [], 0.1)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 65536)
                if not chunk:
                    break
                output += chunk
        if b"Listening on UDP ports" not in output:
            self.stop()
            raise RuntimeError("the server did not start: " + output.decode("utf-8", "replace"))

    @property
    def name_server(self):
        return f"127.0.0.1:{self.ports[0]}"

    def stop(self):
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()
        self.directory.cleanup()


class PythonPlayers(unittest.TestCase):
    def setUp(self):
        self.server = Server()
        self.players = []
        self.taken = {}

    def tearDown(self):
        for player in self.players:
            player.close()
        self.server.stop()

    def player(self, user_id, **config):
        client = Client(self.server.name_server, app_id="demo", user_id=user_id, **config)
        self.players.append(client)
        return client

    def await_event(self, who, kind):
        """Services every player until `who` reports `kind`; its other events are dropped
        (those taken after it wait for the next call)."""
        deadline = time.monotonic() + PATIENCE
        waiting = self.taken.setdefault(id(who), [])
        while time.monotonic() < deadline:
            for player in self.players:
                player.service()
            waiting += who.events()
            while waiting:
                event = waiting.pop(0)
                if event.kind == kind:
                    return event
                self.assertNotEqual(event.kind, Event.DISCONNECTED, event.message)
            time.sleep(0.002)
        self.fail(f"no event of kind {kind}")

    def enter(self, who, room):
        who.connect()
        self.await_event(who, Event.CONNECTED)
        who.join_or_create(room, 4)
        return self.await_event(who, Event.JOINED)

    def test_two_players_exchange_events_and_properties(self):
        ann = self.player("ann")
        ben = self.player("ben", protocol=16, encrypt=True)
        a = self.enter(ann, "python-room").actor
        joined = self.enter(ben, "python-room")
        self.assertEqual(joined.actors, [a, joined.actor])
        self.assertEqual(self.await_event(ann, Event.ACTOR_JOINED).actor, joined.actor)

        # Bytes arrive as the same bytes, zeros and all.
        ann.raise_event(7, b"\x00hello\xff")
        event = self.await_event(ben, Event.CUSTOM)
        self.assertEqual((event.actor, event.code, event.data), (a, 7, b"\x00hello\xff"))

        # Any other content arrives as the same value.
        content = {"move": [1, 2.5, "north"], 9: True, "big": 2**40}
        ben.raise_event(8, content, receivers=Client.ALL, reliable=False)
        for who in (ann, ben):
            event = self.await_event(who, Event.CUSTOM)
            self.assertEqual(event.value, content)
            self.assertIsNone(event.data)
            self.assertFalse(event.reliable)

        # Properties with compare-and-set.
        ann.set_room_properties({"level": 3})
        self.await_event(ann, Event.PROPERTIES_SET)
        self.assertEqual(self.await_event(ben, Event.PROPERTIES_CHANGED).value, {"level": 3})
        ben.set_room_properties({"level": 4}, expected={"level": 2})
        refused = self.await_event(ben, Event.ERROR)
        self.assertEqual((refused.code, refused.return_code), (252, -2))

        ben.leave()
        self.await_event(ben, Event.LEFT)
        self.assertEqual(self.await_event(ann, Event.ACTOR_LEFT).actor, joined.actor)
        self.assertEqual(ben.state, Client.LOBBY)

    def test_a_player_who_leaves_for_now_rejoins_into_its_seat(self):
        ann = self.player("ann")
        cid = self.player("cid")
        ann.connect()
        self.await_event(ann, Event.CONNECTED)
        ann.join(game_id="kept", player_ttl=30000)
        self.await_event(ann, Event.JOINED)
        number = self.enter(cid, "kept").actor
        self.await_event(ann, Event.ACTOR_JOINED)

        cid.leave(inactive=True)
        self.await_event(cid, Event.LEFT)
        away = self.await_event(ann, Event.ACTOR_LEFT)
        self.assertEqual((away.actor, away.inactive), (number, True))
        ann.raise_event(5, b"meanwhile")
        cid.rejoin("kept")
        back = self.await_event(cid, Event.REJOINED)
        self.assertEqual((back.actor, back.missed_dropped), (number, 0))
        self.assertEqual(self.await_event(cid, Event.CUSTOM).data, b"meanwhile")

        cid.leave()
        self.await_event(cid, Event.LEFT)
        self.assertFalse(self.await_event(ann, Event.ACTOR_LEFT).inactive)
        cid.rejoin("kept")
        refused = self.await_event(cid, Event.ERROR)
        self.assertEqual(refused.return_code, 32749)
        self.assertEqual(refused.message, "No inactive actor of this user in the game")

    def test_refusals_raise_with_the_library_s_text(self):
        idle = self.player("idle")
        with self.assertRaises(TarkoError) as refused:
            idle.join_or_create("room")
        self.assertEqual(refused.exception.status, TarkoError.STATE)
        self.assertIn("not connected", refused.exception.text)
        with self.assertRaises(TarkoError):
            Client("no port here", app_id="demo")
        with self.assertRaises(TypeError):
            idle.set_room_properties({1.5: "a float key"})


if __name__ == "__main__":
    unittest.main()
