/*
 * The least a Modbus TCP server of the inputs could be, written the way
 * libmodbus's own examples serve many clients: one select loop,
 * modbus_receive, the requested inputs or outputs read through the DIO
 * library into a mapping, and modbus_reply. The reference for
 * lineio-modbusd's throughput.
 *
 *   ref_modbus_server PORT
 */
#include <dio.h>

#include <errno.h>
#include <modbus/modbus.h>
#include <stdlib.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

/* A single thread serves every client with one context and one mapping, so each request is
   received, filled in and answered before the next descriptor is looked at. This must run between
   modbus_receive and modbus_reply, because the reply takes its values from the mapping. A point
   whose read fails keeps the value left by an earlier request. */
static void fill(const uint8_t *query, int header, modbus_mapping_t *mapping) {
    const int function = query[header];
    const int address = (query[header + 1] << 8) | query[header + 2];
    const int count = (query[header + 3] << 8) | query[header + 4];
    /* The tables hold 4 points, so address 2 with count 5 reads only points 2 and 3; modbus_reply
       itself answers a range outside the mapping with an exception. */
    for (int i = address; i < address + count && i < 4; ++i) {
        int level = 0;
        if (function == MODBUS_FC_READ_DISCRETE_INPUTS && dio_read_input(i, &level) == DIO_OK) {
            mapping->tab_input_bits[i] = (uint8_t)level;
        } else if (function == MODBUS_FC_READ_COILS && dio_read_output(i, &level) == DIO_OK) {
            mapping->tab_bits[i] = (uint8_t)level;
        }
    }
}

int main(int argc, char **argv) {
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", argc > 1 ? atoi(argv[1]) : 1502);
    modbus_mapping_t *mapping = modbus_mapping_new(4, 4, 0, 0);
    const int server = modbus_tcp_listen(ctx, 32);
    if (ctx == NULL || mapping == NULL || server < 0) {
        return 1;
    }
    const int header = modbus_get_header_length(ctx);
    fd_set all;
    FD_ZERO(&all);
    FD_SET(server, &all);
    int highest = server;
    for (;;) {
        /* select overwrites the set it is given, so it gets a copy and the full list of
           descriptors survives. */
        fd_set ready = all;
        if (select(highest + 1, &ready, NULL, NULL, NULL) < 0) {
            return errno == EINTR ? 0 : 1;
        }
        for (int fd = 0; fd <= highest; ++fd) {
            if (!FD_ISSET(fd, &ready)) {
                continue;
            }
            if (fd == server) {
                const int client = accept(server, NULL, NULL);
                if (client >= 0 && client < FD_SETSIZE) {
                    FD_SET(client, &all);
                    highest = client > highest ? client : highest;
                }
                continue;
            }
            uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
            /* The context holds one socket at a time, and both the receive and the reply use it. */
            modbus_set_socket(ctx, fd);
            const int size = modbus_receive(ctx, query);
            if (size > 0) {
                fill(query, header, mapping);
                modbus_reply(ctx, query, size, mapping);
            } else if (size < 0) {
                close(fd);
                FD_CLR(fd, &all);
            }
        }
    }
}
