/* A library without the export ExtractFiles. */
int NotTheExtractor(void) { return 0; }
