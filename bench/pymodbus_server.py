"""A pymodbus server of the same inputs, reading the device the way a Python
user would: open /dev/dio, fcntl.ioctl request 17, close, per input.

    pymodbus_server.py PORT
"""

import fcntl
import os
import struct
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartTcpServer

GET_INPUT = 17


class DioInputs(ModbusSequentialDataBlock):
    """Discrete inputs 0..3, read from the device at every request."""

    def __init__(self):
        super().__init__(0, [0] * 5)

    def getValues(self, address, count=1):
        levels = []
        for port in range(address - 1, address - 1 + count):
            fd = os.open("/dev/dio", os.O_RDWR)
            try:
                record = fcntl.ioctl(fd, GET_INPUT, struct.pack("ii", port, 0))
            finally:
                os.close(fd)
            levels.append(struct.unpack("ii", record)[1])
        return levels


store = ModbusSlaveContext(di=DioInputs(), zero_mode=False)
StartTcpServer(context=ModbusServerContext(slaves=store, single=True),
               address=("127.0.0.1", int(sys.argv[1])))
