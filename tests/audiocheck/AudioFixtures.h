#pragma once

#include <QString>

// Audio files made for the tests with the ffmpeg tool, each the first time it is asked for, in a
// folder that lives as long as the test program. A file that cannot be made fails the test that
// asked for it.
namespace AudioFixtures {

// The path of fixture `name`, one of:
//  source.flac     12 s of full-band pink noise at a swelling level, 44.1 kHz stereo
//  t128.mp3, t320.mp3, t128.flac, t320.flac
//                  its MP3 transcodes at 128 and 320 kbit/s, as MP3 and decoded into FLAC
//  lp8k.flac, lp12k.flac, lp16k.flac
//                  a sine over pink noise through a 2-pole low-pass at 8, 12 and 16 kHz
//  r48000.flac, r88200.flac, r96000.flac
//                  full-band pink noise at those rates
//  clipped.wav     loud noise cut flat at full scale
//  silent.flac, short.flac (0.1 s), one.flac (1 s of noise), truncated.flac (the source cut)
//  huge.wav        1 s of noise whose header claims some 2 GB of samples
//  random.flac, text.wav, empty.flac
//  rate0.wav, rate0.caf, channels0.wav, channels99.wav
//                  one second of PCM under a header with those values
//  playlist.mp3, concat.mp3
//                  an HLS playlist and an ffmpeg concatenation script naming base.wav
//  base.wav        the 1 s of noise the headers above were made from
//  cover.flac      the source with an embedded PNG cover (reddish)
//  minute8k.flac, tenMinutes8k.flac
//                  1 and 10 minutes of a quiet sine over noise, 8 kHz mono
QString path(const QString& name);

// Runs ffmpeg with `arguments` (after -hide_banner -loglevel error -y); true on success.
bool ffmpeg(const QStringList& arguments);

} // namespace AudioFixtures
