#!/usr/bin/env python3
# Opens a TAP device in the current network namespace, brings it up with an
# address, then execs the given command with the device's descriptor
# inherited (its number in TAP_FD). Node.js has no ioctl, so the descriptor
# is made here; the device lives as long as the command holds it.
#
#   tap_open.py NAME ADDRESS/PREFIX -- COMMAND...
import fcntl
import os
import struct
import subprocess
import sys

TUNSETIFF = 0x400454CA
IFF_TAP = 0x0002
IFF_NO_PI = 0x1000

name, address = sys.argv[1], sys.argv[2]
command = sys.argv[sys.argv.index('--') + 1:]
fd = os.open('/dev/net/tun', os.O_RDWR)
fcntl.ioctl(fd, TUNSETIFF, struct.pack('16sH', name.encode(), IFF_TAP | IFF_NO_PI))
os.set_inheritable(fd, True)
for args in (['ip', 'link', 'set', name, 'up'], ['ip', 'addr', 'add', address, 'dev', name],
             ['ethtool', '-K', name, 'tso', 'off', 'gso', 'off', 'gro', 'off']):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
os.environ['TAP_FD'] = str(fd)
os.execvp(command[0], command)
