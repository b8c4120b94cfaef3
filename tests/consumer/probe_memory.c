/* Reads an archive into memory and serves it to ipaprobe through the read callback, as a
 * program would that holds an upload in memory. Prints the document, the number of values and
 * reads, then the reason an empty archive is refused; fails when a call with settings of its
 * own gives another document. */
#include <ipaprobe/ipaprobe.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

struct upload {
  const unsigned char* bytes;
  size_t size;
  unsigned reads;
};

static int64_t read_upload(void* user, uint64_t offset, void* buffer, size_t length) {
  struct upload* upload = user;
  if (offset > upload->size || length > upload->size - offset) return -1;
  memcpy(buffer, upload->bytes + offset, length);
  upload->reads++;
  return (int64_t)length;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  FILE* file = fopen(argv[1], "rb");
  if (file == NULL) return 2;
  static unsigned char bytes[1 << 20];
  struct upload upload = {bytes, fread(bytes, 1, sizeof bytes, file), 0};
  fclose(file);

  const ipaprobe_source source = {upload.size, read_upload, &upload};
  ipaprobe_result* result = NULL;
  ipaprobe_status status = ipaprobe_probe(&source, &result);
  if (status != IPAPROBE_OK) {
    fprintf(stderr, "%s: %s\n", ipaprobe_status_name(status), ipaprobe_status_message(status));
    return 1;
  }
  size_t length = 0;
  const char* document = ipaprobe_result_document(result, &length);
  fwrite(document, 1, length, stdout);
  int values = 0;
  for (int field = IPAPROBE_APP_STORE_ID; field <= IPAPROBE_NAME; field++) {
    if (ipaprobe_result_value(result, (ipaprobe_field)field, NULL) != NULL) values++;
  }
  printf("%d values, %u reads\n", values, upload.reads);

  /* The same with the smallest directory reads: the same document. */
  ipaprobe_options options = {0};
  options.directory_read_size = 4096;
  ipaprobe_result* small_reads = NULL;
  status = ipaprobe_probe_with_options(&source, &options, &small_reads);
  size_t small_length = 0;
  const char* small_document = ipaprobe_result_document(small_reads, &small_length);
  const int same = status == IPAPROBE_OK && small_length == length &&
                   memcmp(small_document, document, length) == 0;
  ipaprobe_result_free(small_reads);
  ipaprobe_result_free(result);
  if (!same) return 1;

  /* An end-of-central-directory record and nothing else. */
  static const char empty_archive[22] = "PK\005\006";
  status = ipaprobe_probe_memory(empty_archive, sizeof empty_archive, &result);
  printf("%s: %s\n", ipaprobe_status_name(status), ipaprobe_status_message(status));
  return result == NULL && strcmp(ipaprobe_version(), IPAPROBE_VERSION) == 0 ? 0 : 1;
}
