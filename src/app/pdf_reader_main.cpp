// kolvanet-pdf-reader: reads one PDF's text for the duplicate analysis in a process of its own, so
// that a hostile file can only end or exhaust this process (document_text.h).
#include "dedup/document_text.h"

int main(int argc, char** argv) { kolvanet::run_pdf_reader(argc, argv); }
