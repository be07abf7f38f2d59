/* A C program using the installed package through kova/kova.h alone. */
#include <kova/kova.h>

#include <stdio.h>
#include <string.h>

int main(void) {
  kova_kit* kit = NULL;
  /* If the library's runtime version differs from KOVA_VERSION_STRING in the headers, the program
     reports both and exits 1. */
  if (strcmp(kova_version(), KOVA_VERSION_STRING) != 0) {
    fprintf(stderr, "library %s, headers %s\n", kova_version(), KOVA_VERSION_STRING);
    return 1;
  }
  /* A NULL first argument must be rejected with KOVA_ERR_BAD_ARGUMENT, and the last error text
     must mention "uid". */
  if (kova_kit_new(NULL, "pw", "client.config", NULL, NULL, &kit) != KOVA_ERR_BAD_ARGUMENT ||
      strstr(kova_last_error(), "uid") == NULL) {
    fprintf(stderr, "expected a bad argument, got: %s\n", kova_last_error());
    return 1;
  }
  printf("kova %s from C\n", kova_version());
  return 0;
}
