/* A plain C host: makes a consumer, prints its settings and its data queues, and releases it.
 *
 *   qvconsumer_settings [WORKERS]
 */
#include <qvconsumer_c.h>

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    const int32_t workers = argc > 1 ? (int32_t)atoi(argv[1]) : 1;
    QVConsumer* consumer = QVConsumer_new(NULL, workers);
    if (consumer == NULL) {
        fprintf(stderr, "cannot create a consumer\n");
        return 1;
    }

    int32_t timeout = 0, snapshot_timeout = 0, heartbeat_timeout = 0, heartbeat_interval = 0;
    uint64_t message_limit = 0;
    QVConsumer_get_timeout_sec(consumer, &timeout);
    QVConsumer_get_snapshot_timeout_sec(consumer, &snapshot_timeout);
    QVConsumer_get_heartbeat_timeout_sec(consumer, &heartbeat_timeout);
    QVConsumer_get_heartbeat_interval_sec(consumer, &heartbeat_interval);
    QVConsumer_get_notify_queue_message_limit(consumer, &message_limit);
    printf("command timeout %" PRId32 " s, snapshot timeout %" PRId32 " s\n", timeout,
           snapshot_timeout);
    printf("heartbeat every %" PRId32 " s, answered within %" PRId32 " s\n", heartbeat_interval,
           heartbeat_timeout);
    printf("records batched by %" PRIu64 "\n", message_limit);

    int32_t source = 0;
    uint64_t index = 0;
    for (; QVConsumer_get_source_for_queue(consumer, index, &source); ++index) {
        printf("data queue %" PRIu64 ": %s\n", index,
               source == QV_SOURCE_RECOVERY ? "recovered records" : "live records");
    }

    bool connected = true;
    QVConsumer_connected(consumer, &connected);
    printf("connected: %s\n", connected ? "yes" : "no");
    QVConsumer_delete(consumer);
    return index >= 2 && !connected ? 0 : 1;
}
