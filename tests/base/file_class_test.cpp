#include "base/file_class.h"

#include <gtest/gtest.h>

#include <string>

namespace kolvanet {
namespace {

TEST(ClassifyFileType, TableOfNames) {
  struct Case {
    std::string path;
    std::string cls;
  } cases[] = {
      {"/media/u/D/pics/IMG_01.JPG", "image"}, {"/media/u/D/x/Clip.WebM", "video"},
      {"notes.MD", "document"},                {"/x/a.tar.gz", "other"},
      {"/x/name.", "other"},                   {"/x/.jpg", "other"},
      {"/x/song.m4a", "other"},                {"/media/u/D/", "other"},
      {"/", "other"},                          {"/x/.profile", "other"},
      {"/x/README", "other"},                  {"/x/a.HEIC", "image"},
      {"/x/setup.exe", "software"},            {"/x/track.FLAC", "audio"},
      {"/x.jpg/inside", "other"},              {"/x/a.jpg.", "other"},
      {"/x/a.J\xE2\x80\x8BPG", "other"},       {"/x/a.\xff\xfe", "other"},
      {"/x/\xC3\xA9t\xC3\xA9.Pdf", "document"}, {"/x/a.\xC3\x89XE", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_file_type(c.path), c.cls) << c.path;
}

TEST(ClassifyFileType, FullUnicodeLowerCasing) {
  // KELVIN SIGN lower-cases to a plain k only under full Unicode case mapping; no class uses k,
  // so check the mapping through a name whose extension becomes "mkv".
  EXPECT_STREQ(classify_file_type("/x/movie.M\xE2\x84\xAAV"), "video");
}

}  // namespace
}  // namespace kolvanet
