"""A Modbus TCP client nobody here wrote (pymodbus), against lineio-modbusd:
every function code and exception. Run with Debian's python3.

    modbus_client.py PORT writable|read-only
Exit status 0 when every answer is the expected one; the failures are printed.
"""

import sys

from pymodbus.client import ModbusTcpClient

port, mode = int(sys.argv[1]), sys.argv[2]
client = ModbusTcpClient("127.0.0.1", port=port, timeout=5)
assert client.connect(), "cannot connect"
failures = []


def expect(what, result, bits=None, exception=None):
    code = getattr(result, "exception_code", None) if result.isError() else None
    if exception is not None:
        if code != exception:
            failures.append(f"{what}: wanted exception {exception}, got {result}")
        return
    if result.isError():
        failures.append(f"{what}: {result}")
    elif bits is not None and list(result.bits[: len(bits)]) != bits:
        failures.append(f"{what}: bits {list(result.bits)}, wanted {bits}")


# Inputs 1 and 3 are high (set by the test), outputs all low at start.
expect("read inputs", client.read_discrete_inputs(0, 4, slave=1), [True, False, True, False])
expect("read coils", client.read_coils(0, 4, slave=1), [False] * 4)
expect("read 0 bits", client.read_discrete_inputs(0, 0, slave=1), exception=3)
expect("read past the table", client.read_discrete_inputs(2, 3, slave=1), exception=2)
expect("holding registers", client.read_holding_registers(0, 1, slave=1), exception=1)
if mode == "writable":
    expect("write coil", client.write_coil(1, True, slave=1))
    expect("write coils", client.write_coils(2, [True, True], slave=1))
    expect("read back", client.read_coils(0, 4, slave=1), [False, True, True, True])
    expect("write past the table", client.write_coils(3, [True, True], slave=1), exception=2)
else:
    expect("write coil refused", client.write_coil(1, True, slave=1), exception=1)
    expect("write coils refused", client.write_coils(0, [True], slave=1), exception=1)
    expect("nothing driven", client.read_coils(0, 4, slave=1), [False] * 4)
client.close()
for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
