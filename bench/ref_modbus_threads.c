/*
 * A plain thread-per-client Modbus TCP server of the inputs, over libmodbus:
 * each accepted connection gets a thread of its own, which receives a
 * request, reads the requested inputs or outputs point by point through the
 * DIO library into its own mapping, and replies. The reference for
 * lineio-modbusd's throughput on more than one core.
 *
 *   ref_modbus_threads PORT
 */
#include <dio.h>

#include <modbus/modbus.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

static void fill(const uint8_t *query, int header, modbus_mapping_t *mapping) {
    const int function = query[header];
    const int address = (query[header + 1] << 8) | query[header + 2];
    const int count = (query[header + 3] << 8) | query[header + 4];
    for (int i = address; i < address + count && i < 4; ++i) {
        int level = 0;
        if (function == MODBUS_FC_READ_DISCRETE_INPUTS && dio_read_input(i, &level) == DIO_OK) {
            mapping->tab_input_bits[i] = (uint8_t)level;
        } else if (function == MODBUS_FC_READ_COILS && dio_read_output(i, &level) == DIO_OK) {
            mapping->tab_bits[i] = (uint8_t)level;
        }
    }
}

static void *serve(void *argument) {
    const int fd = (int)(intptr_t)argument;
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", 0);
    modbus_mapping_t *mapping = modbus_mapping_new(4, 4, 0, 0);
    if (ctx != NULL && mapping != NULL) {
        modbus_set_socket(ctx, fd);
        const int header = modbus_get_header_length(ctx);
        uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
        int size = 0;
        while ((size = modbus_receive(ctx, query)) >= 0) {
            if (size > 0) {
                fill(query, header, mapping);
                modbus_reply(ctx, query, size, mapping);
            }
        }
    }
    close(fd);
    modbus_mapping_free(mapping);
    modbus_free(ctx);
    return NULL;
}

int main(int argc, char **argv) {
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", argc > 1 ? atoi(argv[1]) : 1502);
    int server = ctx != NULL ? modbus_tcp_listen(ctx, 32) : -1;
    if (server < 0) {
        return 1;
    }
    pthread_attr_t detached;
    pthread_attr_init(&detached);
    pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);
    for (;;) {
        const int client = modbus_tcp_accept(ctx, &server);
        pthread_t thread;
        if (client >= 0 &&
            pthread_create(&thread, &detached, serve, (void *)(intptr_t)client) != 0) {
            close(client);
        }
    }
}
